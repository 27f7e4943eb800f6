#!/bin/sh
# led.sh against the system configuration and a fake LED class.
. "$QV_SRC/svcd/systest/common.sh"
sandbox_run <<'EOF2'
set +u
mount -t tmpfs leds /sys/class || fail "fake LED class"
for l in vez33a:green:usr second dup1 dup2; do
	mkdir -p /sys/class/leds/$l
	echo - >/sys/class/leds/$l/brightness
done
mkdir -p /sys/class/leds/ro/brightness /tmp/evil
echo - >/tmp/evil/brightness
mkdir -p /etc/config
cat >/etc/config/system <<'C'
config system
	option hostname 'q'
config led 'led_usr'
	option name 'USR'
	option sysfs 'vez33a:green:usr'
config led
	option name 'Gone'
	option sysfs 'missing:led'
config led
	option name 'Second'
	option sysfs 'second'
config led
	option name 'Dup'
	option sysfs 'dup1'
config led
	option name 'Dup'
	option sysfs 'dup2'
config led
	option name 'Evil'
	option sysfs '../../../tmp/evil'
config led
	option name 'RO'
	option sysfs 'ro'
C
state() { cat /sys/class/leds/vez33a:green:usr/brightness /sys/class/leds/second/brightness /sys/class/leds/dup1/brightness /sys/class/leds/dup2/brightness /tmp/evil/brightness | tr '\n' ' '; }
# arguments | status | brightness of usr second dup1 dup2 evil afterwards
while IFS='|' read -r args st want; do
	/sbin/led.sh $args 2>/dev/null
	expect_eq "$?" "$st" "led.sh $args status"
	expect_eq "$(state)" "$want" "led.sh $args"
done <<'T'
set USR|0|1 - - - - 
clear vez33a:green:usr|0|0 - - - - 
set second|0|0 1 - - - 
clear Second|0|0 0 - - - 
set Dup|0|0 0 1 - - 
set Gone|1|0 0 1 - - 
set missing:led|1|0 0 1 - - 
set Evil|1|0 0 1 - - 
set ../../../tmp/evil|1|0 0 1 - - 
set RO|1|0 0 1 - - 
toggle USR|1|0 0 1 - - 
set|1|0 0 1 - - 
|1|0 0 1 - - 
T
expect_eq "$(/sbin/led.sh on USR 2>&1)" "Usage: led.sh set|clear LED" "usage line"
expect_eq "$(/sbin/led.sh set Nope 2>&1)" "led.sh: no LED 'Nope'" "no match line"
EOF2
