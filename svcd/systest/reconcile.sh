# Reconciliation of instance records: what an update keeps, restarts, updates in place or stops.
. "$QV_SRC/svcd/systest/common.sh"
sandbox_run <<'EOF'
start_all

A='"a":{"command":["/bin/sleep","1000"],"data":{"v":1},"term_timeout":5}'
B='"b":{"command":["/bin/sleep","1001"]}'
set_ok "{\"name\":\"r\",\"instances\":{$A,$B}}"
wait_until 5 running r a || fail "a not started"
pa=$(pid_of r a); pb=$(pid_of r b)

# Unchanged description: same process.
set_ok "{\"name\":\"r\",\"instances\":{$A,$B}}"
expect_eq "$(pid_of r a)" "$pa" "unchanged keeps pid"

# Data and term_timeout only: updated in place, no restart.
set_ok '{"name":"r","instances":{"a":{"command":["/bin/sleep","1000"],"data":{"v":2},"term_timeout":9},'"$B"'}}'
expect_eq "$(pid_of r a)" "$pa" "data-only change keeps pid"
expect_eq "$(call get_data '{"name":"r","type":"v"}')" '{"r":{"a":{"v":2}}}' "data updated in place"
call list '{"name":"r"}' | grep -q '"term_timeout":5' || fail "term_timeout in use changed"

# Changed command: restarted with the new one.
set_ok '{"name":"r","instances":{"a":{"command":["/bin/sleep","999"]},'"$B"'}}'
wait_until 10 sh -c "[ -n \"\$(hub -S call service list | grep -o '\"a\":{\"running\":true,\"pid\":[0-9]*,\"command\":\[\"/bin/sleep\",\"999\"')\" ]" ||
	fail "changed command not restarted"
expect_ne "$(pid_of r a)" "$pa" "changed command restarts"
expect_eq "$(pid_of r b)" "$pb" "the other instance is untouched"

# add names one instance only; set without instances leaves them alone.
call add '{"name":"r","instances":{"c":{"command":["/bin/sleep","1002"]}}}' >/dev/null || fail add
wait_until 5 running r c || fail "add did not start c"
running r b || fail "add stopped b"
set_ok '{"name":"r","data":{"k":"v"}}'
running r b || fail "set without instances stopped b"

# Invalid instances: never started, never listed.
set_ok '{"name":"bad","instances":{"n":{"command":["/bin/sleep","5"],"nice":21},"e":{"command":[]},"x":{"command":["/bin/sleep","5"],"env":{"A":1}},"ok":{"command":["/bin/sleep","1003"]}}}'
l=$(call list '{"name":"bad"}')
case "$l" in *'"n":'*|*'"e":'*|*'"x":'*) fail "invalid instance listed: $l" ;; esac
expect_eq "$(ps | grep -c 'sleep 5$')" 0 "invalid instances run"
running bad ok || fail "valid instance beside invalid ones not started"

# Respawn items: five items use the first three, none gives the defaults.
set_ok '{"name":"rs","instances":{"f":{"command":["/bin/sleep","1004"],"respawn":["10","2","3","4","5"]},"d":{"command":["/bin/sleep","1005"],"respawn":[]}}}'
l=$(call list '{"name":"rs"}')
echo "$l" | grep -q '"f":{[^}]*"respawn":{"threshold":10,"timeout":2,"retry":3}' || fail "five items: $l"
echo "$l" | grep -q '"respawn":{"threshold":3600,"timeout":5,"retry":5}' || fail "defaults: $l"

# autostart false: new instances wait; an update that names them starts them.
set_ok '{"name":"na","autostart":false,"instances":{"w":{"command":["/bin/sleep","1006"]}}}'
usleep 300000
running na w && fail "autostart false started w"
call list '{"name":"na"}' | grep -q '"autostart":false' || fail "autostart not listed"
set_ok '{"name":"na","instances":{"w":{"command":["/bin/sleep","1006"]}}}'
wait_until 5 running na w || fail "update did not start waiting instance"

# Empty instances: everything stops and goes.
set_ok '{"name":"r","instances":{}}'
wait_until 10 sh -c '! pgrep -f "sleep 100[012]"' || fail "empty instances left processes"
expect_eq "$(call list '{"name":"r"}')" '{"r":{}}' "records gone"
log_has "Stop instance r::b" || fail "no stop log"

# Every update pass queues "/etc/init.d/<name> running"; at most 8 run at once.
mkdir -p /etc/init.d
i=0
while [ $i -lt 10 ]; do
	printf '#!/bin/sh\necho "$1" >>/tmp/running.%d\nmkdir /tmp/active.%d\nsleep 1\nrmdir /tmp/active.%d\n' $i $i $i >/etc/init.d/q$i
	chmod +x /etc/init.d/q$i
	set_ok "{\"name\":\"q$i\"}"
	i=$((i + 1))
done
usleep 500000
expect_eq "$(ls -d /tmp/active.* | wc -l)" 8 "running actions at once"
wait_until 5 sh -c '[ $(cat /tmp/running.* | grep -c "^running$") -eq 10 ]' || fail "running actions"

# delete: the service goes once its last instance has exited.
call delete '{"name":"rs"}' >/dev/null || fail "delete"
wait_until 10 sh -c '[ "$(hub -S call service list "{\"name\":\"rs\"}")" = "{}" ]' || fail "deleted service still listed"
EOF
