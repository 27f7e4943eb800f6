# Supervision: crash loops against the retry limit, stop escalation, `state`.
. "$QV_SRC/svcd/systest/common.sh"
sandbox_run <<'EOF'
start_all
subscribe_service /tmp/notes

# Crashes at once, restart delay 0, retry 2: started 3 times, then given up.
set_ok '{"name":"crash","instances":{"c":{"command":["/bin/sh","-c","echo x >>/tmp/runs; exit 3"],"respawn":["3600","0","2"]}}}'
wait_until 10 grep -q instance.fail /tmp/notes || fail "no instance.fail"
expect_eq "$(wc -l </tmp/runs)" 3 "runs before giving up"
expect_eq "$(grep -c instance.respawn /tmp/notes)" 2 "respawn notifications"
log_has "Instance crash::c s in a crash loop 3 crashes, 0 seconds since last crash" || fail "crash-loop line"
usleep 500000
expect_eq "$(wc -l </tmp/runs)" 3 "given up instance stays stopped"
# The next set naming it starts it again, even unchanged.
set_ok '{"name":"crash","instances":{"c":{"command":["/bin/sh","-c","echo x >>/tmp/runs; exit 3"],"respawn":["3600","0","2"]}}}'
wait_until 5 sh -c '[ $(wc -l </tmp/runs) -ge 4 ]' || fail "given-up instance not restarted by set"

# Retry -1: never gives up.
set_ok '{"name":"crash","instances":{"c":{"command":["/bin/sh","-c","echo y >>/tmp/runs2; exit 1"],"respawn":["3600","0","-1"]}}}'
wait_until 10 sh -c '[ $(wc -l </tmp/runs2) -ge 8 ]' || fail "retry -1 gave up"
call delete '{"name":"crash"}' >/dev/null

# A process that ignores SIGTERM is killed term_timeout seconds after a stop for good.
set_ok '{"name":"stub","instances":{"s":{"command":["/bin/sh","-c","trap \"\" TERM; : >/tmp/stub.ready; while :; do sleep 1; done"],"term_timeout":1}}}'
wait_until 5 test -e /tmp/stub.ready || fail "stub not started"
ps=$(pid_of stub s)
call delete '{"name":"stub"}' >/dev/null
usleep 500000
kill -0 "$ps" 2>/dev/null || fail "killed before term_timeout"
wait_until 5 sh -c "! kill -0 $ps" || fail "not killed after term_timeout"
log_has "Instance stub::s pid $ps not stopped on SIGTERM, sending SIGKILL instead" || fail "no SIGKILL line"
wait_until 5 sh -c '[ "$(hub -S call service list "{\"name\":\"stub\"}")" = "{}" ]' || fail "stub not removed"

# state: spawn false stops without respawn, spawn true starts again.
set_ok '{"name":"st","instances":{"a":{"command":["/bin/sleep","1000"],"respawn":["3600","0","5"]}}}'
wait_until 5 running st a || fail "st not started"
p1=$(pid_of st a)
call state '{"name":"st","spawn":false}' >/dev/null || fail "state false"
wait_until 5 sh -c '! running st a' || fail "state false did not stop"
usleep 300000
running st a && fail "respawned after state false"
call state '{"name":"st","spawn":true}' >/dev/null || fail "state true"
wait_until 5 running st a || fail "state true did not start"
expect_ne "$(pid_of st a)" "$p1" "new process"
call list '{"name":"st"}' | grep -q '"respawn"' && fail "respawn back on before the description is sent again"
# The respawn delay: a killed instance comes back after it.
set_ok '{"name":"st","instances":{"a":{"command":["/bin/sleep","1000"],"respawn":["3600","1","5"]}}}'
usleep 300000
p2=$(pid_of st a)
kill "$p2"
usleep 500000
running st a && fail "restarted before the delay"
wait_until 5 running st a || fail "not restarted after the delay"
EOF
