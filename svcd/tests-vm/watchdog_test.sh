#!/bin/sh
# Inside a guest with softdog: /sbin/init opens /dev/watchdog as process 1 of
# a sandbox over the staged root and hands it to /sbin/svcd through WDTFD;
# svcd feeds it, sets its time-out, releases it with "V" and opens it again,
# each step checked against the driver's own view in sysfs. A step that stops
# the feeding lets softdog reset the guest, which the runner reports.
# With "reset", feeding stops without the release and the test waits for it.
set -e
: "${QV_ROOT:?}" "${QV_SANDBOX:?}"
mode=${1:-release}
scr=$(mktemp -d /tmp/svcd-wdt.XXXXXX)
fail() {
	[ -n "${reader:-}" ] && kill "$reader" 2>/dev/null
	echo "FAIL: $*"
	for f in replies device fds; do [ -f "$scr/$f" ] && { echo "--- $f"; cat "$scr/$f"; }; done
	echo "--- kernel log"; dmesg | grep -E 'init:|svcd:|softdog|watchdog' | tail -n 60
	exit 1
}
[ -c /dev/watchdog ] && [ -d /sys/class/watchdog/watchdog0 ] || fail "no softdog device in the guest"

# Process 1's part once svcd runs: each reply to /scratch/replies, the
# device's state and time-out to /scratch/device. Eleven feeds a second apart
# span two of the device's time-outs: only they keep the guest alive.
cat > "$scr/late.sh" <<EOS
#!/bin/sh
call() { hub call system watchdog "\$1" | tr -d ' \n\t' >> /scratch/replies; echo >> /scratch/replies; }
# The sandbox shows none of the machine's devices in /sys: the reader
# outside it answers each note with the driver's state and time-out.
note() { echo "\$1" > /scratch/note.req; read ok < /scratch/note.ack; }
ls -l /proc/1/fd > /scratch/fds
ls -l /proc/\$\$/fd > /scratch/late-fds
# feeds N: waits for N more feeds than so far (each one "Ping" in the log).
pings() { grep -c 'svcd.*: Ping' /scratch/messages; }
feeds() {
	want=\$((\$(pings) + \$1)) n=0
	while [ \$(pings) -lt \$want ]; do
		n=\$((n + 1)); [ \$n -lt 600 ] || { echo "no feeds" >> /scratch/device; return; }
		usleep 50000
	done
}
call '{}'; note start
# The feed already armed comes after the old period: the shorter time-out
# goes in once the new period runs.
call '{"frequency": 1}'; feeds 1
call '{"timeout": 5}'; note set
feeds 11; note fed
if [ $mode = reset ]; then
	call '{"stop": true}'; note stopped
	exec sleep 1000
fi
call '{"magicclose": true, "stop": true}'; note released
call '{"stop": false}'; note reopened
call '{"timeout": 30}'
kill -TERM 1
exec sleep 100
EOS
chmod 755 "$scr/late.sh"

# Before /sbin/init: the device nodes the board's /dev would have, a
# preinit that only returns, and svcd's own inittab with the step above.
# As a container's process 1, svcd ends with status 0 at the halt.
cat > "$scr/pre.sh" <<'EOS'
mknod /dev/watchdog c 10 130
mknod /dev/kmsg c 1 11
printf '#!/bin/sh\nexit 0\n' > /etc/preinit
rm -rf /etc/rc.d; mkdir -p /etc/rc.d
cat > /etc/inittab <<'TAB'
::respawn:/sbin/syslogd -n -O /scratch/messages
::sysinit:/etc/init.d/rcS S boot
::respawnlate:/scratch/late.sh
TAB
export container=1
exec /sbin/init
EOS

# The reader of the driver's view for late.sh's notes (see note above).
wd=/sys/class/watchdog/watchdog0
mkfifo "$scr/note.req" "$scr/note.ack"
(
	while read -r tag < "$scr/note.req"; do
		echo "$tag $(cat $wd/state) $(cat $wd/timeout)" >> "$scr/device"
		echo ok > "$scr/note.ack"
	done
) </dev/null >/dev/null 2>&1 &
reader=$!
rc=0
sh "$QV_SANDBOX" -r "$QV_ROOT" -s "$scr" -k "init_debug=4" -D 10:130 -D 1:11 -- /bin/sh /scratch/pre.sh || rc=$?
kill "$reader" 2>/dev/null || true
[ "$rc" = 0 ] || fail "process 1 ended with $rc"

log=$(dmesg)
case $log in *"init: Opened watchdog with timeout 30s"*) ;; *) fail "init did not open the device" ;; esac
fd=$(printf '%s\n' "$log" | sed -n 's/.*svcd: Watchdog handover: fd=\([0-9]*\).*/\1/p' | head -n1)
[ -n "$fd" ] || fail "no hand-over to svcd"
# svcd holds the descriptor init opened, and no child of it inherits it.
[ "$(grep -c /dev/watchdog "$scr/fds")" = 1 ] && grep -q " $fd -> /dev/watchdog" "$scr/fds" || fail "process 1 does not hold fd $fd on the device"
grep -q /dev/watchdog "$scr/late-fds" && fail "a child of svcd inherited the device"

r() { sed -n "${1}p" "$scr/replies"; }
d() { sed -n "${1}p" "$scr/device"; }
case $(r 1) in *'"status":"running"'*'"timeout":30'*'"frequency":5'*) ;; *) fail "first status: $(r 1)" ;; esac
[ "$(d 1)" = "start active 30" ] || fail "device at start: $(d 1)"
case $(r 3) in *'"status":"running"'*'"timeout":5,'*'"frequency":1,'*) ;; *) fail "after the time-out change: $(r 3)" ;; esac
[ "$(d 2)" = "set active 5" ] && [ "$(d 3)" = "fed active 5" ] || fail "device after the change: $(d 2) / $(d 3)"
case $(r 4) in *'"status":"offline"'*'"magicclose":true'*) ;; *) fail "after the release: $(r 4)" ;; esac
[ "$(d 4)" = "released inactive 5" ] || fail "device after the release: $(d 4)"
case $(r 5) in *'"status":"running"'*'"timeout":5,'*) ;; *) fail "after opening again: $(r 5)" ;; esac
[ "$(d 5)" = "reopened active 5" ] || fail "device opened again: $(d 5)"
echo "svcd watchdog on softdog: ok"
