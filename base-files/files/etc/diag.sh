# The boot-state LED: set_state STATE from preinit, boot, failsafe and upgrade (sourced, never run).

. /lib/functions/leds.sh

boot="$(get_dt_led boot)"
failsafe="$(get_dt_led failsafe)"
running="$(get_dt_led running)"
upgrade="$(get_dt_led upgrade)"

# The LEDs are named directly, so status_led and status_led2 of the caller stay as they are.
set_state() {
	[ -n "$boot$failsafe$running$upgrade" ] || return 0

	case "$1" in
	preinit)
		led_timer "$boot" 100 100
		;;
	failsafe)
		led_off "$boot"
		[ -z "$running" ] || led_off "$running"
		led_timer "$failsafe" 50 50
		;;
	preinit_regular)
		led_timer "$boot" 200 200
		;;
	upgrade)
		[ -z "$running" ] || led_off "$running"
		led_timer "$upgrade" 200 200
		;;
	done)
		led_off "$boot"
		[ -z "$running" ] || led_on "$running"
		;;
	esac
	return 0
}
