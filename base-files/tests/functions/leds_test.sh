#!/bin/sh
# LED control and the boot-state LED against a fake device tree and LED class; LED migrations.
. "$QV_SRC/svcd/systest/common.sh"
sandbox_run <<'EOF'
set +u
# The board: every role aliased to one LED, one node labelled only by chan-name.
fp=/tmp/fp
mkdir -p $fp/device-tree/aliases $fp/device-tree/leds/usr $fp/device-tree/leds/other
printf '/leds/usr\000' >$fp/device-tree/aliases/led-boot
for role in failsafe running upgrade; do cp $fp/device-tree/aliases/led-boot $fp/device-tree/aliases/led-$role; done
printf '/leds/other\000' >$fp/device-tree/aliases/led-wan
printf 'vez33a:green:usr\000' >$fp/device-tree/leds/usr/label
printf 'wan-chan\000' >$fp/device-tree/leds/other/chan-name
mount -t tmpfs leds /sys/class || fail "fake LED class"
mkled() {
	mkdir -p "/sys/class/leds/$1"
	for a in trigger brightness delay_on delay_off; do echo - >"/sys/class/leds/$1/$a"; done
}
mkled vez33a:green:usr
mkled second
# attrs LED: trigger, brightness, delay_on, delay_off on one line.
attrs() { cat "/sys/class/leds/$1/trigger" "/sys/class/leds/$1/brightness" "/sys/class/leds/$1/delay_on" "/sys/class/leds/$1/delay_off" | tr '\n' ' '; }
mount -o bind $fp /proc || fail "fake /proc"

. /lib/functions/leds.sh
expect_eq "$(get_dt_led boot)" vez33a:green:usr "get_dt_led by label"
expect_eq "$(get_dt_led wan)" wan-chan "get_dt_led by chan-name"
expect_eq "$(get_dt_led nosuch)" "" "get_dt_led without alias"

led_set_attr vez33a:green:usr nosuch 1
[ -e /sys/class/leds/vez33a:green:usr/nosuch ] && fail "led_set_attr created an attribute"
led_set_attr missing trigger none 2>/dev/null || fail "led_set_attr of a missing LED"

status_led=vez33a:green:usr status_led2=second
# status function, want on both LEDs.
while IFS='|' read -r fn want; do
	$fn
	expect_eq "$(attrs vez33a:green:usr)" "$want" "$fn"
	expect_eq "$(attrs second)" "$want" "$fn on status_led2"
done <<'T'
status_led_blink_slow|timer - 1000 1000 
status_led_blink_fast|timer - 100 100 
status_led_blink_failsafe|timer - 50 50 
status_led_blink_preinit_regular|timer - 200 200 
status_led_blink_preinit|timer - 100 100 
status_led_on|none 255 100 100 
status_led_off|none 0 100 100 
T
status_led_set_timer 7 9
expect_eq "$(attrs second)" "timer 0 7 9 " "status_led_set_timer"
status_led_set_heartbeat
expect_eq "$(cat /sys/class/leds/vez33a:green:usr/trigger)$(cat /sys/class/leds/second/trigger)" heartbeattimer "heartbeat on status_led only"

# The boot-state LED: state, want on the one LED of this board.
. /etc/diag.sh
expect_eq "$boot $failsafe $running $upgrade" "vez33a:green:usr vez33a:green:usr vez33a:green:usr vez33a:green:usr" "diag LEDs"
while IFS='|' read -r state want; do
	set_state "$state"
	expect_eq "$(attrs vez33a:green:usr)" "$want" "set_state $state"
done <<'T'
preinit|timer 0 100 100 
failsafe|timer 0 50 50 
preinit_regular|timer 0 200 200 
upgrade|timer 0 200 200 
done|none 255 200 200 
other|none 255 200 200 
T
expect_eq "$(attrs second)" "timer 0 7 9 " "set_state leaves other LEDs"
umount /proc

# Without LED aliases, sourcing diag.sh and setting states touches nothing.
mkled vez33a:green:usr
boot= failsafe= running= upgrade=
. /etc/diag.sh
set_state done || fail "set_state without LEDs"
expect_eq "$(attrs vez33a:green:usr)" "- - - - " "set_state without LEDs"

# Migrations: renames in the sysfs option of LED sections, staged, logged, committed.
start_syslog
mkdir -p /etc/config
cat >/etc/config/system <<'C'
config system
	option hostname 'x'
config led
	option name 'WAN'
	option sysfs 'oldvendor:green:wan'
config led 'lan'
	option name 'LAN "1"'
	option sysfs 'oldvendor:green:lan1'
config led
	option name 'none'
C
. /lib/functions/migrations.sh
migrate_leds 'oldvendor:=newvendor:' 'green:lan1=green:lan' 'nomatch=x'
expect_eq "$(qconf get system.lan.sysfs)" newvendor:green:lan "both renames staged"
expect_eq "$(qconf get system.@led[0].sysfs)" newvendor:green:wan "rename of an anonymous section"
grep -q "oldvendor" /etc/config/system || fail "migration committed early"
wait_until 5 grep -q 'updated to newvendor:green:lan$' /tmp/messages || fail "log line: $(cat /tmp/messages)"
grep -q 'led-migration.*sysfs option of LED "LAN "1"" updated to newvendor:green:lan$' /tmp/messages || fail "log line: $(cat /tmp/messages)"
migrations_apply system
expect_eq "$(grep -c newvendor /etc/config/system)" 2 "migrations committed"
migrations_apply system || fail "migrations_apply without changes"
EOF
