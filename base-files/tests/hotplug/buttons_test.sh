#!/bin/sh
# Button handlers without a reboot: failsafe, the reset button's hold times and LED, the factory reset hand-off, rfkill.
. "$QV_SRC/svcd/systest/common.sh"
sandbox_run <<'EOF2'
set +u
: >/tmp/console
mount --bind /tmp/console /dev/console || fail "console capture"
# button HANDLER VARIABLES...: runs the handler with exactly the event's variables; prints its status.
button() {
	h=$1
	shift
	env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@" /etc/rc.button/$h
	echo $?
}

# failsafe records push buttons only.
expect_eq "$(button failsafe ACTION=pressed BUTTON=reset SEEN=0)" 0 "failsafe status"
expect_eq "$(cat /tmp/failsafe_button)" reset "failsafe button"
rm /tmp/failsafe_button
expect_eq "$(button failsafe ACTION=pressed BUTTON=wps TYPE=switch SEEN=0)" 0 "failsafe switch status"
[ -e /tmp/failsafe_button ] && fail "a switch was taken for failsafe"

# flashreset stands in for the mount tools: it records its call and fails, so no reboot follows.
printf '#!/bin/sh\n: >/tmp/flashreset.started\nsleep 6\necho "$@" >/tmp/flashreset\nexit 1\n' >/sbin/flashreset
chmod +x /sbin/flashreset

# reset: overlay ACTION SEEN | status | console. None of these reboots.
mkdir -p /overlay
while read -r ov act seen want con; do
	[ "$ov" = 1 ] && mount -t tmpfs overlayfs /overlay
	: >/tmp/console
	got=$(button reset ACTION=$act BUTTON=reset SEEN=$seen)
	expect_eq "$got $(cat /tmp/console | tr ' ' _)" "$want $con" "reset overlay=$ov $act SEEN=$seen"
	[ "$ov" = 1 ] && umount /overlay
done <<'T'
0 pressed 0 0
1 pressed 0 5
1 released 3 0
1 released 4 0
0 released 6 0
1 released x 0
0 released - 0
T
[ -e /tmp/flashreset.started ] && fail "flashreset ran without a long hold"

# A long hold with an overlay hands the reset to a detached child and returns at
# once: well before the 6 s flashreset takes, even on a loaded machine.
mount -t tmpfs overlayfs /overlay
t0=$(date +%s)
expect_eq "$(button reset ACTION=released BUTTON=reset SEEN=6)" 0 "factory reset status"
[ $(($(date +%s) - t0)) -le 3 ] || fail "the handler waited for flashreset"
expect_eq "$(cat /tmp/console)" "FACTORY RESET" "factory reset console"
wait_until 30 test -s /tmp/flashreset || fail "flashreset not run"
expect_eq "$(cat /tmp/flashreset)" "-y" "flashreset arguments"
umount /overlay

# The "timeout" call shows the failsafe pattern on the board's LED (fake device tree and LED class).
fp=/tmp/fp
mkdir -p $fp/device-tree/aliases $fp/device-tree/leds/usr
for role in boot failsafe running upgrade; do printf '/leds/usr\000' >$fp/device-tree/aliases/led-$role; done
printf 'vez33a:green:usr\000' >$fp/device-tree/leds/usr/label
echo "overlayfs /overlay tmpfs rw 0 0" >$fp/mounts
mount -t tmpfs leds /sys/class || fail "fake LED class"
l=/sys/class/leds/vez33a:green:usr
mkdir -p $l
for a in trigger brightness delay_on delay_off; do echo - >$l/$a; done
echo 255 >$l/brightness
mount -o bind $fp /proc || fail "fake /proc"
expect_eq "$(button reset ACTION=pressed BUTTON=reset SEEN=0)" 5 "pressed with the overlay of /proc/mounts"
expect_eq "$(button reset ACTION=timeout BUTTON=reset SEEN=5)" 0 "timeout status"
umount /proc
expect_eq "$(cat $l/trigger $l/brightness $l/delay_on $l/delay_off | tr '\n' ' ')" "timer 0 50 50 " "failsafe LED pattern"

# The reboot button wants a hold of 5 s; power acts on release only.
: >/tmp/console
expect_eq "$(button reboot ACTION=released BUTTON=reboot SEEN=4)$(button reboot ACTION=pressed BUTTON=reboot SEEN=9)" 00 "reboot button short"
expect_eq "$(button power ACTION=pressed BUTTON=power SEEN=0)" 0 "power pressed"
expect_eq "$(cat /tmp/console)" "" "console stays quiet"

# rfkill: toggles every radio on release; a switch sets them from its position.
mkdir -p /etc/config
cat >/etc/config/wireless <<'C'
config wifi-device
	option type 'mac80211'
config wifi-device 'radio1'
	option type 'mac80211'
	option disabled '1'
config wifi-iface
	option device 'radio1'
C
printf '#!/bin/sh\necho "$@" >>/tmp/wifi\n' >/sbin/wifi
chmod +x /sbin/wifi
radios() { echo "$(qconf get wireless.@wifi-device[0].disabled) $(qconf get wireless.radio1.disabled)"; }
expect_eq "$(button rfkill ACTION=pressed BUTTON=rfkill SEEN=0)" 0 "rfkill pressed"
expect_eq "$(radios)" " 1" "pressed changes nothing"
[ -e /tmp/wifi ] && fail "wifi ran on pressed"
while read -r vars want; do
	button rfkill BUTTON=rfkill SEEN=1 $(echo "$vars" | tr _ ' ') >/dev/null
	expect_eq "$(radios | tr ' ' _)" "$want" "rfkill $vars"
	expect_eq "$(grep -c "disabled '${want%_*}'" /etc/config/wireless)" 2 "rfkill $vars committed"
done <<'T'
ACTION=released 1_1
ACTION=released 0_0
ACTION=released 1_1
ACTION=pressed_TYPE=switch 0_0
ACTION=released_TYPE=switch 1_1
T
expect_eq "$(cat /tmp/wifi | tr '\n' ' ')" "up up up up up " "wifi up after each change"
EOF2
