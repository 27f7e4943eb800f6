#!/bin/sh
# Inside a guest: entropyd feeds the kernel's pool, also from descriptor 0, and ends on SIGTERM.
set -u
fail=0
bin=$QV_BUILD/entropyd/entropyd
log=$(mktemp)
before=$(cat /proc/sys/kernel/random/entropy_avail)
# Standard input closed: /dev/random opens as descriptor 0.
"$bin" -S <&- 2> "$log" &
pid=$!
i=0
until grep -q 'started' "$log" || [ $i -ge 600 ]; do i=$((i + 1)); read -t 0.1 _ < /dev/zero 2>/dev/null || true; done
grep -q '^entropyd: v1.0.0 started\.\|v1\.0\.0 started\.' "$log" || { echo "FAIL: no start message: $(cat "$log")"; fail=1; }
kill -0 $pid 2>/dev/null || { echo "FAIL: entropyd ended: $(cat "$log")"; fail=1; }
grep -q 'error injecting' "$log" && { echo "FAIL: injection failed: $(cat "$log")"; fail=1; }
# The injection credits 256 bits: a short pool is full afterwards.
after=$(cat /proc/sys/kernel/random/entropy_avail)
[ "$after" -gt "$before" ] || [ "$before" -ge 256 ] || { echo "FAIL: entropy count $before -> $after"; fail=1; }
kill -TERM $pid
wait $pid; st=$?
[ $st = 0 ] || { echo "FAIL: status $st after SIGTERM"; fail=1; }
rm -f "$log"
exit $fail
