# Triggers: debounce to the delay, run-again, one command at a time, type matching, rule errors.
. "$QV_SRC/svcd/systest/common.sh"
sandbox_run <<'EOF'
start_all
cat >/tmp/t.sh <<'S'
#!/bin/sh
echo "$1 start $(cut -d' ' -f1 /proc/uptime)" >>/tmp/tlog
[ -n "${2:-}" ] && sleep "$2"
echo "$1 end" >>/tmp/tlog
S
chmod +x /tmp/t.sh
: >/tmp/tlog
ev() { call event "{\"type\":\"$1\",\"data\":{\"package\":\"$2\",\"interface\":\"$2\"}}" >/dev/null || fail "event $1"; }
count() { grep -c "^$1 start" /tmp/tlog; }

set_ok '{"name":"net","triggers":[["config.change",["if",["eq","package","network"],["run_script","/tmp/t.sh","net"]],1000],["config.change",["if",["eq","package","slow"],["run_script","/tmp/t.sh","slow","1"]],100]]}'

# Three events within 300 ms: one run, about 1000 ms after the third.
ev config.change network; usleep 100000
ev config.change network; usleep 100000
ev config.change network
third=$(cut -d' ' -f1 /proc/uptime)
usleep 1500000
expect_eq "$(count net)" 1 "debounced runs"
start=$(sed -n 's/^net start //p' /tmp/tlog)
awk -v s="$start" -v t="$third" 'BEGIN { d = s - t; exit !(d >= 0.85 && d <= 1.5) }' ||
	fail "run $start not ~1 s after last event $third"

# Events while the command runs: exactly one more run afterwards.
ev config.change slow
wait_until 5 grep -q '^slow start' /tmp/tlog || fail "slow did not start"
ev config.change slow; ev config.change slow; ev config.change slow
usleep 3000000
expect_eq "$(count slow)" 2 "run-again runs"

# Triggers of two services fired by one event run one after the other.
: >/tmp/tlog
set_ok '{"name":"s1","triggers":[["config.change",["if",["eq","package","fw"],["run_script","/tmp/t.sh","A","0.5"]],0]]}'
set_ok '{"name":"s2","triggers":[["config.change",["if",["eq","package","fw"],["run_script","/tmp/t.sh","B","0.5"]],0]]}'
ev config.change fw
wait_until 5 sh -c '[ $(grep -c end /tmp/tlog) -eq 2 ]' || fail "both commands did not run"
expect_eq "$(awk '{print $1 $2}' /tmp/tlog | tr '\n' ' ')" "Bstart Bend Astart Aend " "serial order (newest trigger first)"

# Type matching: ".*" is a prefix, anything else the exact type; delay 0 runs at once.
: >/tmp/tlog
set_ok '{"name":"m","triggers":[["interface.*",[["run_script","/tmp/t.sh","if"]],0],["config.change",[["run_script","/tmp/t.sh","cc"]],0]]}'
ev interface.update lan; usleep 300000
ev interface.down lan; usleep 300000
ev config.changed x; usleep 300000
ev interfaces x; usleep 300000
expect_eq "$(count if)" 3 "prefix matches"
expect_eq "$(count cc)" 0 "exact type matched a longer one"

# A malformed block is reported and runs nothing.
: >/tmp/tlog
set_ok '{"name":"bad","triggers":[["oops",["if",["run_script","/tmp/t.sh","bad"]],0]]}'
ev oops x; usleep 300000
expect_eq "$(count bad)" 0 "malformed rule ran"
log_has 'ERROR: ' || fail "no rule error logged"
grep -F 'ERROR: ' /tmp/svcd.log | grep -qF 'in block: ["if",["run_script","\/tmp\/t.sh","bad"]]' ||
	grep -F 'ERROR: ' /tmp/svcd.log | grep -qF 'in block: ["if",["run_script","/tmp/t.sh","bad"]]' ||
	fail "error line: $(grep -F 'ERROR: ' /tmp/svcd.log)"

# An event without data answers 2 and runs nothing.
call event '{"type":"oops"}' >/dev/null; expect_eq $? 2 "event without data"
EOF
