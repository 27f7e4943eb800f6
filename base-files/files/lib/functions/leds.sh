# LED control through /sys/class/leds and the device tree's LED aliases (sourced, never run).

# _dt_read VAR FILE: a device-tree property without its NULs, in VAR; fails
# when there is no such property.
_dt_read() {
	[ -r "$2" ] || return 1
	IFS= read -r "$1" 2>/dev/null <"$2"
	return 0
}

# get_dt_led ROLE: the label of the LED that the alias "led-ROLE" points to.
get_dt_led() {
	local dt=/proc/device-tree node= label=

	# Where the kernel keeps the tree when /proc has no link to it.
	[ -d "$dt" ] || dt=/sys/firmware/devicetree/base
	_dt_read node "$dt/aliases/led-$1" || return 0
	[ -n "$node" ] || return 0
	node="$dt$node"
	_dt_read label "$node/label" || _dt_read label "$node/chan-name"
	[ -n "$label" ] && echo "$label"
	return 0
}

# led_set_attr LED ATTRIBUTE VALUE: only where the LED has that attribute.
led_set_attr() {
	[ -f "/sys/class/leds/$1/$2" ] && echo "$3" >"/sys/class/leds/$1/$2"
	return 0
}

# led_timer LED ON_MS OFF_MS
led_timer() {
	led_set_attr "$1" trigger timer
	led_set_attr "$1" delay_on "$2"
	led_set_attr "$1" delay_off "$3"
}

led_on() {
	led_set_attr "$1" trigger none
	led_set_attr "$1" brightness 255
}

led_off() {
	led_set_attr "$1" trigger none
	led_set_attr "$1" brightness 0
}

# _status_leds COMMAND ARGS...: COMMAND on status_led, then on status_led2 when set.
_status_leds() {
	local cmd="$1"
	shift
	"$cmd" "$status_led" "$@"
	[ -z "$status_led2" ] || "$cmd" "$status_led2" "$@"
}

status_led_set_timer() {
	_status_leds led_timer "$1" "$2"
}

status_led_set_heartbeat() {
	led_set_attr "$status_led" trigger heartbeat
}

status_led_on() {
	_status_leds led_on
}

status_led_off() {
	_status_leds led_off
}

status_led_blink_slow() {
	status_led_set_timer 1000 1000
}

status_led_blink_fast() {
	status_led_set_timer 100 100
}

status_led_blink_preinit() {
	status_led_set_timer 100 100
}

status_led_blink_failsafe() {
	status_led_set_timer 50 50
}

status_led_blink_preinit_regular() {
	status_led_set_timer 200 200
}
