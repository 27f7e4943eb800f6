#!/bin/sh
# ruza in the staged root: the three inputs, `log read` in both forms, streams, the ring's wrap and the kernel log's end.
. "$QV_SRC/sysbox/ruza/tests/common.sh"
log_sandbox_run <<'EOF2'
fake_kmsg
start_hubd
/sbin/ruza -S 16 2>/scratch/ruza.log &
RUZA=$!
wait_until 5 grep -q "log: connected to hub" /scratch/ruza.log || fail "ruza did not connect"
wait_until 5 hub call log read '{"stream":false}' || fail "no log object"
expect_eq "$(stat -c %a /dev/log)" 666 "/dev/log mode"
expect_eq "$(hub -S call log read '{"stream":false}')" '{"log":[]}' "empty ring"

rd() {
	hub -S call log read "$1" | sed 's/,"time":[0-9]*//g'
}
# The three inputs, each with its own editing.
logger -p daemon.info -t tst "hello world"
/scratch/ruza-stream -d "raw no prefix"
# An empty datagram queued before another one does not hold that one back.
kill -STOP $RUZA
/scratch/ruza-stream -d ""
/scratch/ruza-stream -d "<13>after an empty datagram"
kill -CONT $RUZA
printf '<6>[    1.000000] kern line\n<4>part' >&3
hub call log write '{"event":"0123456789abcde tail"}' >/dev/null || fail "write"
hub call log write '{"event":"two\nlines  "}' >/dev/null || fail "write with newline"
wait_until 5 sh -c 'hub -S call log read "{\"stream\":false}" | grep -q lines' || fail "records missing"
want='{"log":[{"msg":"tst: hello world","id":0,"priority":30,"source":1},{"msg":"raw no prefix","id":1,"priority":0,"source":1},{"msg":"after an empty datagram","id":2,"priority":13,"source":1},{"msg":"[    1.000000] kern line","id":3,"priority":6,"source":0},{"msg":"tail","id":4,"priority":0,"source":1},{"msg":"two lines","id":5,"priority":0,"source":1}]}'
expect_eq "$(rd '{"stream":false}')" "$want" "stored records"
# The kernel's incomplete line waits for its end.
printf 'ial line\n' >&3
wait_until 5 sh -c 'hub -S call log read "{\"stream\":false,\"lines\":1}" | grep -q "partial line"' || fail "completed kernel line"
expect_eq "$(rd '{"stream":false,"lines":1}')" '{"log":[{"msg":"partial line","id":6,"priority":4,"source":0}]}' "kernel line"

# Cuts: a long bus text to 1023 characters; a datagram is kept whole up to
# what an output relay sends (a 4096-byte line with its header), a longer
# one cut to 4160 bytes.
long=$(printf '%02000d' 0 | tr 0 x)
hub call log write "{\"event\":\"$long\"}" >/dev/null || fail "long write"
/scratch/ruza-stream -d "y$long"
/scratch/ruza-stream -d "z$long$long$long"
wait_until 5 sh -c 'hub -S call log read "{\"stream\":false,\"lines\":1}" | grep -q "\"msg\":\"z"' || fail "long datagram"
/scratch/ruza-stream -l 3 -o >/tmp/long
expect_eq "$(grep -v EOF /tmp/long | awk '{print length($4)}' | tr '\n' ' ')" "1023 2001 4160 " "long lines cut"

# Selection: the last N, none, all.
expect_eq "$(rd '{"stream":false,"lines":2}' | grep -o '"id":[0-9]*' | tr '\n' ' ')" '"id":8 "id":9 ' "lines 2"
expect_eq "$(hub -S call log read '{"stream":false,"lines":0}')" '{"log":[]}' "lines 0"
expect_eq "$(rd '{"stream":false,"lines":100}' | grep -o '"id":[0-9]*' | wc -l)" 10 "lines beyond the count"

# Streams: a one-shot backlog ends with EOF; two followers see the same
# records in the same order; a reader that goes away is dropped.
/scratch/ruza-stream -l 3 -o >/tmp/one
expect_eq "$(cut -d' ' -f1 /tmp/one | tr '\n' ' ')" "7 8 9 EOF " "one-shot backlog"
# Each follower takes the newest record as its backlog, so that it is known
# to be in the list before the new records come.
/scratch/ruza-stream -l 1 -n 6 >/tmp/f1 &
F1=$!
/scratch/ruza-stream -l 1 -n 6 >/tmp/f2 &
F2=$!
/scratch/ruza-stream -l 1 -n 2 >/tmp/f3 &
F3=$!
wait_until 5 sh -c '[ -s /tmp/f1 ] && [ -s /tmp/f2 ] && [ -s /tmp/f3 ]' || fail "followers got no backlog"
for i in 1 2 3 4; do
	hub call log write "{\"event\":\"follow $i\"}" >/dev/null
	[ $i = 2 ] && printf '<6>kernel follow\n' >&3 && usleep 100000
done
wait $F1 $F2 $F3 || fail "a follower failed"
expect_eq "$(tail -n +2 /tmp/f1 | cut -d' ' -f4- | tr '\n' '|')" "follow 1|follow 2|kernel follow|follow 3|follow 4|" "first follower"
expect_eq "$(cat /tmp/f2)" "$(cat /tmp/f1)" "second follower, same order"
hub call log write '{"event":"after the readers left"}' >/dev/null || fail "write after readers left"
kill -0 $RUZA || fail "ruza died when a reader went away"

# Wrap: far more than 16 KiB; whole consecutive ids up to the newest.
/scratch/ruza-stream -d "<14>Jan  1 00:00:00 flood: line %d of the flood test padding padding padding" -c 3000
wait_until 10 sh -c 'hub -S call log read "{\"stream\":false,\"lines\":1}" | grep -q "line 2999 of"' || fail "flood not stored"
/scratch/ruza-stream -o >/tmp/all
grep -q EOF /tmp/all || fail "backlog without EOF"
grep -v EOF /tmp/all | awk 'NR > 1 && $1 != prev + 1 { exit 1 } { prev = $1 } END { if (NR < 100 || NR > 300) exit 1 }' ||
	fail "ring after wrap: $(head -n 2 /tmp/all; tail -n 2 /tmp/all)"
last=$(grep -v EOF /tmp/all | tail -n 1)
expect_eq "$last" "$(hub -S call log read '{"stream":false,"lines":1}' | sed 's/.*"msg":"\([^"]*\)","id":\([0-9]*\),"priority":\([0-9]*\),"source":\([0-9]*\).*/\2 \3 \4 \1/')" "newest in both forms"

# A kernel line longer than the stream's buffer is stored in buffer-sized
# pieces instead of stalling the stream.
printf '%05000d\n' 0 | tr 0 k >&3
wait_until 5 sh -c '/scratch/ruza-stream -l 1 -o | grep -qx "[0-9]* 0 0 k\{905\}"' || fail "over-long kernel line stalled"
/scratch/ruza-stream -l 2 -o | grep -v EOF | awk '{ print $3, length($4) }' >/tmp/klong
expect_eq "$(tr '\n' ' ' </tmp/klong)" "0 4095 0 905 " "over-long kernel line"

# The kernel log at its end: the writer goes, the loop stays idle.
exec 3>&-
usleep 300000
t0=$(cpu_ticks $RUZA)
sleep 1
t1=$(cpu_ticks $RUZA)
[ $((t1 - t0)) -le 5 ] || fail "ruza spins at the end of the kernel log ($((t1 - t0)) ticks a second)"
hub call log write '{"event":"still here"}' >/dev/null || fail "write after the kernel log ended"

# A restarted bus: the object is published again.
kill $HUBD
wait $HUBD
start_hubd
wait_until 5 hub call log write '{"event":"after the bus came back"}' || fail "object not back after a bus restart"

kill -TERM $RUZA
wait $RUZA
expect_eq $? 0 "exit status after SIGTERM"

# A size below the minimum is raised: 1 KiB would hold a handful of these.
/sbin/ruza -S 1 2>/scratch/ruza1.log &
RUZA=$!
wait_until 5 grep -q "log: connected to hub" /scratch/ruza1.log || fail "ruza -S 1 did not connect"
wait_until 5 hub call log read '{"stream":false}' || fail "no log object"
/scratch/ruza-stream -d "padding padding padding line %d" -c 400
wait_until 5 sh -c 'hub -S call log read "{\"stream\":false,\"lines\":1}" | grep -q "line 399"' || fail "flood into the small ring"
held=$(hub -S call log read '{"stream":false}' | grep -o '"id"' | wc -l)
[ "$held" -gt 100 ] || fail "ring of -S 1 holds only $held records"
kill -TERM $RUZA
wait $RUZA

# /dev/null over /proc/kmsg (as the board stand-in binds it): no spin either.
umount /proc/kmsg
mount --bind /dev/null /proc/kmsg
/sbin/ruza -S 256 2>/scratch/ruza2.log &
RUZA=$!
wait_until 5 grep -q "log: connected to hub" /scratch/ruza2.log || fail "ruza over /dev/null did not connect"
# A one-shot backlog larger than the pipe: queued, delivered whole, then EOF.
/scratch/ruza-stream -d "padding padding padding padding padding padding line %d" -c 5000
wait_until 5 sh -c 'hub -S call log read "{\"stream\":false,\"lines\":1}" | grep -q "line 4999"' || fail "flood into the large ring"
/scratch/ruza-stream -o >/tmp/big
expect_eq "$(tail -n 1 /tmp/big)" EOF "end of the large backlog"
grep -v EOF /tmp/big | awk 'NR > 1 && $1 != prev + 1 { exit 1 } { prev = $1 } END { if (prev != 4999 || NR < 2500) exit 1 }' ||
	fail "large backlog: $(wc -l </tmp/big) lines, last $(tail -n 2 /tmp/big | head -n 1)"
usleep 300000
t0=$(cpu_ticks $RUZA)
sleep 1
t1=$(cpu_ticks $RUZA)
[ $((t1 - t0)) -le 5 ] || fail "ruza spins on /dev/null as kernel log ($((t1 - t0)) ticks a second)"
kill -TERM $RUZA
wait $RUZA
EOF2
