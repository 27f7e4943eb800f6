#!/bin/sh
# Hotplug dispatcher: nodes, exec and its environment, sender and name checks,
# button time-outs, firmware loading, the cold-plug quiet period.
. "$(dirname "$0")/common.sh"

# --- Device nodes and exec through the shipped rules, from injected events
# (with numbers of the sandbox's own devices: no node of the host's can be made).
inside '
set -e
echo "audio:x:29:" >> /etc/group; echo "dialout:x:20:" >> /etc/group
mount -t tmpfs dev /dev; mknod -m 666 /dev/null c 1 3 || [ -c /dev/null ]
mkdir -p /etc/hotplug.d/tty /etc/hotplug.d/net
cat > /sbin/hotplug-call <<EOS
#!/bin/sh
echo "\$1 \$ACTION \$DEVNAME LD_PRELOAD=\$LD_PRELOAD" >> /scratch/calls
EOS
chmod +x /sbin/hotplug-call
{
printf "ACTION=add\nSUBSYSTEM=sound\nMAJOR=1\nMINOR=7\nDEVNAME=snd/controlC0\nDEVPATH=/devices/s/controlC0\n\n"
printf "ACTION=add\nSUBSYSTEM=tty\nMAJOR=1\nMINOR=8\nDEVNAME=ttyS0\nDEVPATH=/devices/t/ttyS0\nLD_PRELOAD=/tmp/evil.so\n\n"
printf "ACTION=add\nSUBSYSTEM=tty\nMAJOR=5\nMINOR=0\nDEVNAME=tty\nDEVPATH=/devices/t/tty\n\n"
printf "ACTION=add\nSUBSYSTEM=tty\nMAJOR=1\nMINOR=9\nDEVNAME=ttyR3\nDEVPATH=/devices/virtual/tty/ttyR3\n\n"
printf "ACTION=add\nSUBSYSTEM=tty\nMAJOR=4\nMINOR=65\nDEVNAME=../etc/evil\nDEVPATH=/devices/t/evil\n\n"
printf "ACTION=add\nSUBSYSTEM=../../tmp/x\nDEVNAME=ttyS9\nDEVPATH=/devices/t/x\n\n"
printf "ACTION=remove\nSUBSYSTEM=tty\nMINOR=64\nDEVNAME=ttyS0\nDEVPATH=/devices/t/ttyS0\n\n"
printf "ACTION=remove\nSUBSYSTEM=tty\nMAJOR=1\nMINOR=9\nDEVNAME=ttyR3\nDEVPATH=/devices/virtual/tty/ttyR3\n\n"
sleep 1
} | /scratch/harness hotplug /etc/hotplug.json 2> /scratch/log
stat -c "%n %a %G %t:%T %F" /dev/snd/controlC0 /dev/ttyS0 /dev/tty > /scratch/nodes
[ -e /dev/ttyR3 ] && echo ttyR3 >> /scratch/nodes
[ -e /etc/evil ] && echo evil >> /scratch/nodes
true
'
for want in "/dev/snd/controlC0 660 audio 1:7 character special file" \
	"/dev/ttyS0 660 dialout 1:8 character special file" \
	"/dev/tty 666 root 5:0 character special file"; do
	grep -qx "$want" "$scr/nodes" || { cat "$scr/nodes" "$scr/log"; fail "node: $want"; }
done
grep -qx ttyR3 "$scr/nodes" && fail "a remove with MAJOR and MINOR left its node"
grep -qx evil "$scr/nodes" && fail "a DEVNAME with .. made a node outside /dev"
grep -q "Refusing event with DEVNAME=../etc/evil" "$scr/log" || fail "no refusal logged"
grep -q "Refusing event with SUBSYSTEM=../../tmp/x" "$scr/log" || fail "a SUBSYSTEM with / not refused"
# ttyS0 reaches hotplug-call tty without the event's LD_PRELOAD; "tty" stops the rules.
[ "$(cat "$scr/calls" | tr "\n" " ")" = "tty add ttyS0 LD_PRELOAD= tty add ttyR3 LD_PRELOAD= tty remove ttyS0 LD_PRELOAD= tty remove ttyR3 LD_PRELOAD= " ] || { cat "$scr/calls"; fail "hotplug-call runs"; }
rm -f "$scr/calls" "$scr/log"

# --- Real kernel events from a veth pair through `svcd -h` (BusyBox ip names the peer veth0);
# a user-space sender is ignored.
inside '
cat > /scratch/rules.json <<EOS
[ [ "if", [ "eq", "SUBSYSTEM", "net" ],
	[ "exec", "/bin/sh", "-c", "echo \$ACTION \$INTERFACE >> /scratch/calls" ] ] ]
EOS
/sbin/svcd -h /scratch/rules.json 2> /scratch/log &
# Wait for its kernel event socket (netlink protocol 15, a port of its own) in this namespace.
i=0
until awk "\$2 == 15 && \$3 != 0 { f = 1 } END { exit !f }" /proc/net/netlink || [ $i -ge 400 ]; do usleep 50000; i=$((i + 1)); done
/scratch/harness send ACTION=add SUBSYSTEM=net INTERFACE=forged DEVPATH=/devices/forged
ip link add qva type veth
ip link del qva
i=0
until [ "$(grep -c . /scratch/calls 2>/dev/null)" -ge 4 ] || [ $i -ge 400 ]; do usleep 50000; i=$((i + 1)); done
# The forged event went in first; a short grace still, for a wrongly run handler to write.
sleep 0.3
kill $!
'
calls=$(sort "$scr/calls" | tr "\n" " ")
[ "$calls" = "add qva add veth0 remove qva remove veth0 " ] || fail "veth events: $calls"
rm -f "$scr/calls"

# --- Button time-out, its cancellation, and a BUTTON that would leave /etc/rc.button.
inside '
mkdir -p /etc/rc.button
cat > /etc/rc.button/reset <<EOS
#!/bin/sh
echo "\$ACTION \$SEEN \$BUTTON \$(awk "{print int(\\\$1*1000)}" /proc/uptime)" >> /scratch/button
[ "\$ACTION" = pressed ] && exit 1
exit 0
EOS
chmod +x /etc/rc.button/reset
ev() { printf "ACTION=%s\nSUBSYSTEM=button\nBUTTON=%s\nSEEN=%s\n\n" "$@"; }
{
ev pressed reset 0; sleep 2
ev pressed reset 0; sleep 0.3; ev released reset 0; sleep 1.5
ev pressed ../../scratch/x 0; sleep 0.2
} | /scratch/harness hotplug /etc/hotplug.json 2> /scratch/log
'
set -- $(awk '{print $1}' "$scr/button" | tr '\n' ' ')
[ "$*" = "pressed timeout pressed released" ] || { cat "$scr/button"; fail "button calls: $*"; }
t0=$(awk 'NR==1{print $4}' "$scr/button"); t1=$(awk 'NR==2{print $4}' "$scr/button")
d=$((t1 - t0)); [ $d -ge 900 ] && [ $d -le 1500 ] || fail "time-out after $d ms, not 1 s"
[ "$(sed -n 2p "$scr/button" | cut -d' ' -f2,3)" = "1 reset" ] || fail "timeout call: $(sed -n 2p "$scr/button")"
grep -q "Refusing event with BUTTON" "$scr/log" || fail "hostile BUTTON not refused"

# --- Firmware loading on a fake sysfs: found, and missing (empty load).
inside '
mount -t tmpfs sys /sys
for d in f1 f2; do mkdir -p /sys/devices/fw/$d; mkfifo /sys/devices/fw/$d/loading; : > /sys/devices/fw/$d/data; done
mkdir -p /lib/firmware; echo "firmware image" > /lib/firmware/test.bin
for d in f1 f2; do (for i in 1 2; do cat /sys/devices/fw/$d/loading; done > /scratch/$d.seq) & done
printf "#!/bin/sh\nexit 0\n" > /sbin/hotplug-call; chmod +x /sbin/hotplug-call
{
printf "ACTION=add\nSUBSYSTEM=firmware\nFIRMWARE=test.bin\nDEVPATH=/devices/fw/f1\n\n"
printf "ACTION=add\nSUBSYSTEM=firmware\nFIRMWARE=missing.bin\nDEVPATH=/devices/fw/f2\n\n"
sleep 1
} | /scratch/harness hotplug /etc/hotplug.json 2> /scratch/log
cp /sys/devices/fw/f1/data /scratch/f1.data; cp /sys/devices/fw/f2/data /scratch/f2.data
'
[ "$(cat "$scr/f1.seq")" = 10 ] && [ "$(cat "$scr/f2.seq")" = 10 ] || fail "loading sequence: $(cat "$scr/f1.seq") $(cat "$scr/f2.seq")"
[ "$(cat "$scr/f1.data")" = "firmware image" ] || fail "firmware data not copied"
[ ! -s "$scr/f2.data" ] || fail "missing firmware sent data"
grep -q "Could not find firmware /lib/firmware/missing.bin" "$scr/log" || fail "missing firmware not logged"

# --- Cold plug: done 500 ms after the last command of a 2 s burst that
# follows the end of ueventreplay (a stand-in here: the real one would
# replay the host's devices).
inside '
mkdir -p /scratch/bin
printf "#!/bin/sh\nexit 0\n" > /scratch/bin/ueventreplay; chmod +x /scratch/bin/ueventreplay
export PATH=/scratch/bin:$PATH
echo "[ [ \"exec\", \"/bin/true\" ] ]" > /scratch/rules.json
{
sleep 0.2; i=0
while [ $i -lt 10 ]; do sleep 0.2; printf "ACTION=add\nSUBSYSTEM=x\n\n"; i=$((i + 1)); done
'"$ms_since_boot"' > /scratch/last
sleep 1.5
} | /scratch/harness coldplug /scratch/rules.json > /scratch/done 2> /scratch/log
'
last=$(cat "$scr/last"); done_at=$(awk '{print $3}' "$scr/done")
[ -n "$done_at" ] || fail "cold plug never completed"
d=$((done_at - last)); [ $d -ge 400 ] && [ $d -le 1400 ] || fail "cold plug completed $d ms after the last event"
echo "hotplug: ok"
