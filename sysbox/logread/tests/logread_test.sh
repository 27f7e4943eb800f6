#!/bin/sh
# logread in the staged root against hubd and ruza: the ring, filters, following across a daemon restart, file rotation, syslog servers and the failures.
: "${QV_ROOT:?}" "${QV_SANDBOX:?}" "${QV_SRC:?}" "${QV_BUILD:?}"
dir=$(mktemp -d /tmp/logread-test.XXXXXX)
trap 'rm -rf "$dir"' EXIT
cp "$QV_SRC/svcd/systest/inside.sh" "$QV_BUILD/sysbox/logread/logread-sink" "$dir/"
cat > "$dir/test.sh" <<'EOF2'
. /scratch/inside.sh

# wait_msg TEXT: the daemon holds a record with TEXT.
wait_msg() {
	wait_until 5 sh -c "hub -S call log read '{\"stream\":false}' | grep -qF -- '$1'" || fail "record '$1' not stored"
}
# body [FILE]: the lines without their 24-character date and its blank.
body() {
	grep -v "Logread connected" ${1:+"$1"} | cut -c26-
}
# sink NAME ARGS...: a listener writing /tmp/NAME, ready when it returns.
sink() {
	n=$1
	shift
	/scratch/logread-sink "$@" >/tmp/$n 2>/tmp/$n.err &
	wait_until 5 grep -q listening /tmp/$n.err || fail "sink $n did not listen"
}
# undate FILE: network lines with the "Mmm dd hh:mm:ss " date removed and
# the reader's own pid shown as PID.
undate() {
	tr '\0' '@' <"$1" | sed -e 's/<\([0-9]*\)>[A-Z][a-z][a-z] [ 0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] /<\1>/g' \
		-e 's/logread\[[0-9]*\]/logread[PID]/'
}

# The kernel log: a FIFO over /proc/kmsg, held open on descriptor 3.
mkfifo /tmp/kmsg
exec 3<>/tmp/kmsg
mount --bind /tmp/kmsg /proc/kmsg || fail "cannot bind over /proc/kmsg"

# Usage and the missing bus.
/sbin/logread -c 2>/tmp/usage
expect_eq $? 1 "status of -c"
expect_eq "$(head -n 2 /tmp/usage)" "Usage: /sbin/logread [options]
Options:" "usage text"
expect_eq "$(wc -l </tmp/usage)" 16 "usage lines"
/sbin/logread -s /tmp/nobus.sock 2>/tmp/err
expect_eq $? 255 "status without a bus"
expect_eq "$(cat /tmp/err)" "Failed to connect to hub" "message without a bus"

# A bus without the log object: eleven lookups a second apart, in the
# background while the rest runs on the main bus.
/sbin/hubd -s /tmp/empty.sock &
wait_until 5 test -S /tmp/empty.sock || fail "second hubd did not come up"
(/sbin/logread -s /tmp/empty.sock 2>/tmp/missing.err; echo $? >/tmp/missing.rc) &

start_hubd
/sbin/ruza -S 64 2>/scratch/ruza.log &
RUZA=$!
wait_until 5 hub call log read '{"stream":false}' || fail "no log object"

printf '<6>[    1.000000] kern line\n' >&3
wait_msg "kern line"
logger -p daemon.info -t tst "hello world"
wait_msg "hello world"
hub call log write '{"event":"no priority"}' >/dev/null
wait_msg "no priority"

# One pass over the ring.
/sbin/logread >/tmp/plain 2>/tmp/plain.err
expect_eq $? 0 "status of a plain run"
expect_eq "$(body /tmp/plain)" "kern.info kernel: [    1.000000] kern line
daemon.info tst: hello world
kern.emerg no priority" "plain run"
grep -qE '^[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4} kern.info' /tmp/plain ||
	fail "date of the first line: $(head -n 1 /tmp/plain)"
expect_eq "$(/sbin/logread -l 0 | body)" "$(body /tmp/plain)" "-l 0 prints everything"
expect_eq "$(/sbin/logread -l 2 | body)" "daemon.info tst: hello world
kern.emerg no priority" "-l 2"
expect_eq "$(/sbin/logread -e 'hel*o w' | body)" "daemon.info tst: hello world" "-e with a pattern"
expect_eq "$(/sbin/logread -e 'a\(b' | body)" "$(body /tmp/plain)" "-e with a broken pattern"
/sbin/logread -t -l 1 | grep -qE '^.{24} \[[0-9]+\.[0-9]{3}\] kern.emerg no priority$' || fail "-t stamp: $(/sbin/logread -t -l 1)"
# -r without its port word: standard output after all.
expect_eq "$(/sbin/logread -r 127.0.0.1 | body)" "$(body /tmp/plain)" "-r without a port"

# A kernel line longer than the daemon's read buffer comes as a 4095-character
# record, larger than a 4 KiB stream buffer: it is read whole, and its line
# is cut to 1151 characters without newline, so the next line runs on.
printf '%05000d\n' 0 | tr 0 k >&3
wait_msg "kkkkk"
timeout 5 /sbin/logread -l 2 >/tmp/long || fail "reading a large record: status $?"
expect_eq "$(wc -c </tmp/long)" $((1151 + 950)) "bytes of the cut line and the next"
expect_eq "$(head -c 1151 /tmp/long | cut -c25-45)" " kern.emerg kernel: k" "start of the cut line"
expect_eq "$(tail -c 950 /tmp/long | cut -c25-)" " kern.emerg kernel: $(printf '%0905d' 0 | tr 0 k)" "line after the cut one"

# Following: only new records, across a restart of the daemon; the pid file
# lives as long as the reader.
/sbin/logread -f -p /tmp/lr.pid >/tmp/follow 2>/tmp/follow.err &
LR=$!
wait_until 5 test -s /tmp/lr.pid || fail "no pid file"
expect_eq "$(cat /tmp/lr.pid)" "$LR" "pid file"
# probe TAG: records until one reaches the follower.
probe() {
	i=0
	until grep -q "probe $1" /tmp/follow; do
		[ $i -lt 100 ] || fail "the follower printed no probe $1: $(cat /tmp/follow.err)"
		hub call log write "{\"event\":\"probe $1 $i\"}" >/dev/null 2>&1
		usleep 100000
		i=$((i + 1))
	done
}
probe a
hub call log write '{"event":"before restart"}' >/dev/null
wait_until 5 grep -q "before restart" /tmp/follow || fail "follower missed a record"
kill $RUZA
wait $RUZA
/sbin/ruza -S 64 2>>/scratch/ruza.log &
RUZA=$!
probe b
hub call log write '{"event":"after restart"}' >/dev/null
wait_until 5 grep -q "after restart" /tmp/follow || fail "follower missed a record after the restart"
kill -0 $LR || fail "the follower is gone"
kill $LR
wait $LR
expect_eq $? 0 "status of a follower after SIGTERM"
test -e /tmp/lr.pid && fail "pid file left behind"
grep -q "hello world" /tmp/follow && fail "the follower printed the old backlog"
expect_eq "$(grep -v probe /tmp/follow | body)" "kern.emerg before restart
kern.emerg after restart" "followed records"

# A file with -S 1: moved to .old once over 1024 bytes, the older .old
# replaced, no line lost; -l 1 gives the newest record first.
mkdir -p /tmp/logs
/sbin/logread -f -l 1 -F /tmp/logs/messages -S 1 &
LR=$!
wait_until 5 test -s /tmp/logs/messages || fail "no file output"
expect_eq "$(stat -c %a /tmp/logs/messages)" 600 "mode of the log file"
expect_eq "$(body /tmp/logs/messages)" "kern.emerg after restart" "backlog of -l 1"
pad=$(printf '%080d' 0 | tr 0 p)
i=10
while [ $i -lt 50 ]; do
	hub call log write "{\"event\":\"rot $i $pad\"}" >/dev/null
	i=$((i + 1))
done
wait_until 5 grep -q "rot 49" /tmp/logs/messages || fail "last record not in the file"
kill $LR
wait $LR
old=$(wc -c </tmp/logs/messages.old)
[ "$old" -gt 1024 ] && [ "$old" -le $((1024 + 120)) ] || fail "size of .old: $old"
[ "$(wc -c </tmp/logs/messages)" -le $((1024 + 120)) ] || fail "file not rotated"
# .old ends right where the current file starts, so nothing fell between.
last_old=$(tail -n 1 /tmp/logs/messages.old | cut -d' ' -f8)
first_new=$(head -n 1 /tmp/logs/messages | cut -d' ' -f8)
expect_eq "$((first_new - last_old))" 1 "records around the rotation ($last_old, $first_new)"
[ "$last_old" -gt 20 ] || fail "the first .old was not replaced"

# UDP: one datagram per record, no trailer, host name and prefix put in.
sink udp -u 5140 3
/sbin/logread -f -r 127.0.0.1 5140 -u -h gw -P pre 2>/tmp/udp.lr &
LR=$!
wait_until 5 test -s /tmp/udp || fail "no datagram: $(cat /tmp/udp.lr)"
hub call log write '{"event":"udp one"}' >/dev/null
printf '<3>kernel udp\n' >&3
wait_until 5 sh -c '[ $(wc -l </tmp/udp) -ge 3 ]' || fail "datagrams missing: $(cat /tmp/udp)"
kill $LR
wait $LR
expect_eq "$(undate /tmp/udp)" "[<30>gw pre: logread[PID]: Logread connected to 127.0.0.1:5140]
[<0>gw pre: udp one]
[<3>gw pre: kernel: kernel udp]" "datagrams"

# TCP: lines end in "\n"; a server that hangs up is connected to again.
sink tcp -c 5141 2
/sbin/logread -f -r 127.0.0.1 5141 2>/tmp/tcp.lr &
LR=$!
wait_until 10 sh -c '[ $(wc -l </tmp/tcp) -ge 2 ]' || fail "no reconnection: $(cat /tmp/tcp) $(cat /tmp/tcp.lr)"
kill $LR
wait $LR
expect_eq "$(undate /tmp/tcp)" "<30>logread[PID]: Logread connected to 127.0.0.1:5141
<30>logread[PID]: Logread connected to 127.0.0.1:5141" "TCP lines"

# TCP with -0: a NUL after each line; -t puts the stamp in.
sink nul 5142 2
/sbin/logread -f -r 127.0.0.1 5142 -0 -t 2>/tmp/nul.lr &
LR=$!
wait_until 5 grep -q connected /tmp/nul || fail "no TCP connection: $(cat /tmp/nul.lr)"
hub call log write '{"event":"tcp nul"}' >/dev/null
wait_until 5 grep -q "tcp nul" /tmp/nul || fail "record not sent"
kill $LR
wait $LR
expect_eq "$(undate /tmp/nul | sed 's/\[[0-9]*\.[0-9][0-9][0-9]\] /[S] /g')" \
	"<30>[S] logread[PID]: Logread connected to 127.0.0.1:5142@<0>[S] tcp nul@" "TCP with -0"
# No server: the failure is told on standard error, every second.
/sbin/logread -f -r 127.0.0.1 5143 2>/tmp/refused &
LR=$!
wait_until 5 sh -c '[ $(grep -c "failed to connect: Connection refused" /tmp/refused) -ge 2 ]' ||
	fail "connect failures: $(cat /tmp/refused)"
kill $LR
wait $LR

# SIGTERM while the lookups are retried ends them, and the pid file goes.
/sbin/logread -f -p /tmp/term.pid -s /tmp/empty.sock 2>/dev/null &
LR=$!
wait_until 5 test -s /tmp/term.pid || fail "no pid file while retrying"
kill $LR
wait_until 2 sh -c "! kill -0 $LR" || fail "SIGTERM did not end the retries"
test -e /tmp/term.pid && fail "pid file left after SIGTERM"

wait_until 30 test -s /tmp/missing.rc || fail "the reader without a log object still runs"
expect_eq "$(cat /tmp/missing.rc)" 4 "status without a log object"
expect_eq "$(sort -u /tmp/missing.err)" "Failed to find log object: Not found" "message without a log object"
expect_eq "$(wc -l </tmp/missing.err)" 11 "lookups without a log object"
pass
EOF2
sh "$QV_SANDBOX" -r "$QV_ROOT" -s "$dir" -- /bin/sh /scratch/test.sh
rc=$?
[ $rc -eq 0 ] || { [ -e "$dir/ruza.log" ] && cat "$dir/ruza.log"; }
exit $rc
