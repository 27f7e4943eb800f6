#!/bin/sh
# led.sh set|clear LED: switches an LED of the system configuration on or off by its name or its sysfs label.

. /lib/functions.sh

usage() {
	echo "Usage: led.sh set|clear LED" >&2
	exit 1
}

case "$1" in
set) led_value=1 ;;
clear) led_value=0 ;;
*) usage ;;
esac
[ -n "$2" ] || usage
led_want="$2"
led_path=

# The first led section named so, or labelled so, whose LED the kernel has.
led_match() {
	local name sysfs

	[ -z "$led_path" ] || return 0
	config_get name "$1" name
	config_get sysfs "$1" sysfs
	[ "$name" = "$led_want" ] || [ "$sysfs" = "$led_want" ] || return 0
	# The label names one entry of /sys/class/leds, never a path.
	case "$sysfs" in
	'' | . | .. | */*) return 0 ;;
	esac
	[ -d "/sys/class/leds/$sysfs" ] || return 0
	led_path="/sys/class/leds/$sysfs/brightness"
}

config_load system
config_foreach led_match led

if [ -z "$led_path" ]; then
	echo "led.sh: no LED '$led_want'" >&2
	exit 1
fi
echo "$led_value" 2>/dev/null >"$led_path" || {
	echo "led.sh: cannot write $led_path" >&2
	exit 1
}
exit 0
