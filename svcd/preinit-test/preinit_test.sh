#!/bin/sh
# /sbin/init as process 1: what preinit and svcd are handed (environment,
# debug level, watchdog descriptor, sentinel), the early mounts, and the
# failsafe hand-over to upgraded and stage two.
. "$(dirname "$0")/common.sh"

# Stand-ins, installed into the sandbox's copy of the root before init starts:
# svcd records what it was handed; its -h form is the preinit hotplug daemon.
cat > "$scr/svcd" <<'EOF2'
#!/bin/sh
if [ "$1" = -h ]; then env | sort > /scratch/plugd.env; echo $$ > /scratch/plugd.pid; exec sleep 100; fi
env | sort > /scratch/svcd.env
cp /proc/uptime /scratch/svcd.uptime
p=$(cat /scratch/plugd.pid 2>/dev/null); s=; [ -n "$p" ] && s=$(awk '{print $3}' /proc/$p/stat 2>/dev/null)
echo "pid=$$ plugd=${s:-gone} sentinel=$([ -e /tmp/.preinit ] && echo left || echo gone)" > /scratch/svcd.notes
[ -n "$WDTFD" ] && echo "wdt=$(readlink /proc/$$/fd/$WDTFD)" >> /scratch/svcd.notes
mount | grep " /dev " >> /scratch/svcd.notes
ls -ln /dev/null >> /scratch/svcd.notes
[ -e /scratch/modtool.pid ] && echo "modtool=$(awk '{print $3}' /proc/$(cat /scratch/modtool.pid)/stat)" >> /scratch/svcd.notes
exit 0
EOF2
cat > "$scr/preinit" <<'EOF2'
env | sort > /scratch/preinit.env
stat -c "sentinel %a" /tmp/.preinit >> /scratch/preinit.env
[ -e /scratch/debug_level ] && cp /scratch/debug_level /tmp/debug_level
if [ -e /scratch/record ]; then
	# The prefix: the programs upgraded needs, as the upgrade tool's RAM copy has them.
	for d in sbin lib lib64 usr; do mkdir -p /tmp/root/$d && mount --bind /$d /tmp/root/$d; done
	touch /tmp/root/prefix-marker
	cp /scratch/record /tmp/fwupgrade
fi
exit 1
EOF2
cat > "$scr/stage2" <<'EOF2'
#!/bin/sh
{ echo "args=$*"; echo "pwd=$(pwd)"; echo "wdtfd=$WDTFD"; ls prefix-marker; } > /scratch/stage2
exit 3
EOF2

# boot CMDLINE [container [SETUP]]: one boot through init with the stand-ins; sets rc.
boot() {
	rm -f "$scr"/*.env "$scr"/*.notes "$scr/plugd.pid" "$scr/stage2.out" "$scr/wdt" "$scr/modtool.pid"
	c=; [ -n "$2" ] && c="export container=1"
	inside "
$3
cp /scratch/svcd /sbin/svcd; cp /scratch/preinit /etc/preinit
mkdir -p /lib/upgrade; cp /scratch/stage2 /lib/upgrade/stage2; chmod +x /sbin/svcd /lib/upgrade/stage2
exec 9>>/scratch/wdt
export INITRAMFS=1 WDTFD=9
$c
exec /sbin/init" -k "$1"
	rc=$?
}

# var FILE NAME: the value of NAME in an env dump, "-" when unset.
var() { v=$(grep "^$2=" "$1" | cut -d= -f2-); echo "${v:--}"; }

# Debug level into DBGLVL: command line, /tmp/debug_level (1-4 only), first digit.
for row in ":-:-" "init_debug=12:-:1" "init_debug=4:7:4" ":3:3" "init_debug=0:0:-"; do
	IFS=: read -r cmd file want <<EOR
$row
EOR
	rm -f "$scr/debug_level"; [ "$file" = - ] || echo "$file" > "$scr/debug_level"
	boot "$cmd" container
	[ $rc = 0 ] || fail "boot [$row] ended with $rc"
	got=$(var "$scr/svcd.env" DBGLVL)
	[ "$got" = "$want" ] || fail "boot [$row]: DBGLVL $got, not $want"
done
rm -f "$scr/debug_level"

# The hand-over environment, the sentinel, the preinit hotplug daemon, the watchdog.
env=$scr/preinit.env
[ "$(var "$env" PREINIT)" = 1 ] && [ "$(var "$env" INITRAMFS)" = 1 ] || fail "preinit environment"
[ "$(var "$env" PATH)" = /usr/sbin:/usr/bin:/sbin:/bin ] || fail "PATH $(var "$env" PATH)"
grep -qx "sentinel 600" "$env" || fail "no sentinel with mode 0600 during preinit"
[ "$(var "$scr/plugd.env" PREINIT)" = - ] || fail "the hotplug daemon saw PREINIT"
env=$scr/svcd.env
[ "$(var "$env" PREINIT)$(var "$env" INITRAMFS)" = -- ] || fail "svcd got PREINIT or INITRAMFS"
[ "$(var "$env" WDTFD)" = 9 ] || fail "WDTFD $(var "$env" WDTFD)"
grep -q "^pid=1 plugd=\(Z\|gone\) sentinel=gone" "$scr/svcd.notes" || { cat "$scr/svcd.notes"; fail "hand-over state"; }
grep -qx "wdt=/scratch/wdt" "$scr/svcd.notes" || fail "watchdog descriptor not inherited"
grep -q X "$scr/wdt" || fail "watchdog never fed"

# A boot-module loader that hangs: init feeds the watchdog every 10 ms while it
# waits, goes on after 12 s and leaves the loader running.
boot "" container "printf '#!/bin/sh\\necho \$\$ > /scratch/modtool.pid\\nexec sleep 100\\n' > /sbin/modtool
$ms_since_boot > /scratch/init.start"
[ $rc = 0 ] || fail "boot with a hanging loader ended with $rc"
waited=$(( $(awk '{ printf "%d", $1 * 1000 }' "$scr/svcd.uptime") - $(cat "$scr/init.start") ))
[ $waited -ge 12000 ] && [ $waited -lt 14000 ] || fail "init waited $waited ms for the loader, not 12 s"
feeds=$(tr -cd X < "$scr/wdt" | wc -c)
[ "$feeds" -ge 1000 ] || fail "$feeds feeds during the loader wait, not one per 10 ms"
grep -q "^modtool=S" "$scr/svcd.notes" || fail "the loader did not outlive the wait"

# Outside a container init builds /dev itself: tmpfs of 512K, nodes of mode 0600.
boot ""
[ $rc = 0 ] || fail "plain boot ended with $rc"
grep -q " /dev type tmpfs .*size=512k" "$scr/svcd.notes" || { cat "$scr/svcd.notes"; fail "/dev not mounted by init"; }
grep -q "^crw------- .* 1, *3 .*/dev/null" "$scr/svcd.notes" || fail "/dev/null not made from sysfs with mode 0600"

# Failsafe upgrade: a complete record (no final NUL) hands process 1 to
# upgraded, which runs stage two in the full root and reboots.
printf '/tmp/root\000/tmp/image.bin\000/lib/upgrade/do_stage2' > "$scr/record"
boot "" container
[ $rc = 129 ] || fail "failsafe upgrade ended with $rc, not a reboot"
[ ! -e "$scr/svcd.env" ] || fail "svcd started despite the upgrade record"
grep -qx "args=/tmp/image.bin /lib/upgrade/do_stage2" "$scr/stage2" || fail "stage two: $(cat "$scr/stage2")"
grep -qx "pwd=/tmp/root" "$scr/stage2" && grep -qx prefix-marker "$scr/stage2" || fail "stage two not in the prefix directory"
grep -qx "wdtfd=" "$scr/stage2" || fail "stage two inherited WDTFD"
# A record with two fields is ignored.
printf '/tmp/root\000/tmp/image.bin\000' > "$scr/record"
boot "" container
[ $rc = 0 ] && [ -e "$scr/svcd.env" ] || fail "a two-field record was not ignored ($rc)"
echo "preinit: ok"
