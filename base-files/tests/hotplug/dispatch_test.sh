#!/bin/sh
# The button handlers behind the hotplug dispatcher's shipped rules: preinit runs only
# failsafe; the reset button's "timeout" call comes after a 5 s hold and not after a 3 s one.
. "$QV_SRC/svcd/preinit-test/common.sh"

inside '
set -e
mv /etc/rc.button/reset /etc/rc.button/reset.real
printf "#!/bin/sh\necho reset >>/scratch/normal\n" >/etc/rc.button/reset
chmod +x /etc/rc.button/reset
printf "ACTION=pressed\nSUBSYSTEM=button\nBUTTON=reset\nSEEN=0\n\nACTION=pressed\nSUBSYSTEM=button\nBUTTON=wps\nTYPE=switch\nSEEN=0\n\n" |
	/scratch/harness hotplug /etc/hotplug-preinit.json 2>/scratch/log
sleep 0.5
cp /tmp/failsafe_button /scratch/failsafe
'
[ "$(cat "$scr/failsafe")" = reset ] || fail "failsafe button: $(cat "$scr/failsafe" 2>/dev/null)"
[ -e "$scr/normal" ] && fail "the normal handler ran during preinit"

inside '
fp=/tmp/fp
mkdir -p $fp/device-tree/aliases $fp/device-tree/leds/usr
for role in boot failsafe running upgrade; do printf "/leds/usr\000" >$fp/device-tree/aliases/led-$role; done
printf "vez33a:green:usr\000" >$fp/device-tree/leds/usr/label
echo "overlayfs /overlay tmpfs rw 0 0" >$fp/mounts
mount -t tmpfs leds /sys/class
l=/sys/class/leds/vez33a:green:usr
mkdir -p $l
for a in trigger brightness delay_on delay_off; do echo none >$l/$a; done
mount -o bind $fp /proc
ev() { printf "ACTION=%s\nSUBSYSTEM=button\nBUTTON=reset\nSEEN=%s\n\n" "$@"; }
{
ev pressed 0; sleep 3; ev released 3; sleep 3
cat $l/trigger $l/delay_on > /scratch/short
ev pressed 0; sleep 5.6
# Held past 5 s: the handler may still be setting the LED (delay_off is its last write).
i=0; until [ "$(cat $l/delay_off)" != none ] || [ $i -ge 200 ]; do usleep 50000; i=$((i + 1)); done
cat $l/trigger $l/delay_on > /scratch/long
} | /scratch/harness hotplug /etc/hotplug.json 2>/scratch/log
'
[ "$(cat "$scr/short" | tr '\n' ' ')" = "none none " ] || fail "a 3 s hold changed the LED: $(cat "$scr/short")"
[ "$(cat "$scr/long" | tr '\n' ' ')" = "timer 50 " ] || { cat "$scr/log"; fail "a 5 s hold left the LED at: $(cat "$scr/long")"; }
echo PASS
