# Reboot requests: SIGTERM when running (no K scripts), and one before the init state still halts.
. "$QV_SRC/svcd/tests-boot/common.sh"

# SIGTERM while running: a reboot, seen as process 1 ending by SIGHUP.
late 'kill -TERM 1'
setup "S00wait=$WAITLOG" <<'TAB'
::sysinit:/etc/init.d/rcS S boot
::respawnlate:/scratch/late.sh
TAB
boot
[ "$rc" = 129 ] || fail "reboot ended process 1 with $rc, not SIGHUP (129)"
has messages "Triggering reboot" || fail "no reboot request logged"

# A request in the early state: no inittab is read, the halt follows at once.
echo '(usleep 100000; kill -TERM 1) &' > "$T/pre.sh"
setup <<'TAB'
::sysinit:/etc/init.d/rcS S KCMD="console=ttyS0,115200" boot
TAB
boot
[ "$rc" = 129 ] || fail "an early reboot request ended process 1 with $rc, not 129"
has console.log "- shutdown -" || fail "no shutdown state"
has console.log "- init -" && fail "the init state was entered after the request"
has console.log "crashed" && fail "svcd crashed on the way down"
has console.log "- SIGTERM processes -" || fail "no halt"

# A crash reboots after its full 2 s, even when a child ends meanwhile (an
# orphan, adopted by process 1, exits 0.3 s into the wait).
rm -f "$T/pre.sh"
late 'awk "{print \$1}" /proc/uptime >/scratch/t0; (usleep 300000 &); kill -SEGV 1'
setup "S00wait=$WAITLOG" <<'TAB'
::sysinit:/etc/init.d/rcS S boot
::respawnlate:/scratch/late.sh
TAB
boot
t1=$(awk '{print $1}' /proc/uptime)
[ "$rc" = 129 ] || fail "the crash reboot ended process 1 with $rc, not SIGHUP (129)"
has messages "Rebooting as svcd has crashed" || fail "no crash line"
awk -v a="$(cat "$T/t0")" -v b="$t1" 'BEGIN { exit !(b - a >= 2) }' ||
	fail "rebooted $(awk -v a="$(cat "$T/t0")" -v b="$t1" 'BEGIN { print b - a }') s after the crash"
echo PASS
