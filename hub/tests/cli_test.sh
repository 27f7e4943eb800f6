#!/bin/sh
# The hub tool against the installed daemon at its real socket: output and exit statuses.
set -e
scr=$(mktemp -d)
trap 'rm -rf "$scr"' EXIT
cp "$QV_BUILD/hub/tests/hub_testd" "$scr/"
cat > "$scr/inner.sh" <<'INNER'
fail() { echo "FAIL: $*"; exit 1; }
mkdir -p /usr/share/acl.d
echo '{ "user": "nobody", "access": { "test": { "methods": [ "echo" ] } } }' > /usr/share/acl.d/test.json
/sbin/hubd &
hubd_pid=$!
i=0
while [ ! -S /var/run/hub.sock ]; do
	i=$((i + 1)); [ $i -lt 200 ] || fail "no bus socket"; sleep 0.05
done
/scratch/hub_testd > /dev/null &
hub -t 5 wait_for test || fail "test object not published"

# check NAME WANT-STATUS WANT-OUTPUT CMD...: stdout and stderr together.
check() {
	name=$1 want_rc=$2 want=$3; shift 3
	out=$("$@" 2>&1); rc=$?
	[ "$rc" = "$want_rc" ] || fail "$name: status $rc, not $want_rc ($out)"
	[ -z "$want" ] || [ "$out" = "$want" ] || fail "$name: got '$out', not '$want'"
}
check "compact call" 0 '{"a":1,"s":"x"}' hub -S call test echo '{"a":1,"s":"x"}'
check "indented call" 0 "$(printf '{\n\t"a": 1\n}')" hub call test echo '{"a":1}'
check "missing object" 4 "Command failed: Not found" hub call nothing echo
check "handler status" 6 "Command failed: Permission denied" hub call test status '{"code":6}'
check "missing method" 3 "Command failed: Method not found" hub call test nosuch
check "bad json" 2 "" hub call test echo 'not json'
check "usage" 1 "" hub call test
check "list pattern" 0 "test" hub list 'te*'
check "list none" 4 "Command failed: Not found" hub list 'zz*'
check "wait_for time-out" 7 "Command failed: Request timed out" hub -t 1 wait_for nothing
check "no daemon" 10 "Command failed: Connection failed" hub -s /tmp/none.sock list
as_nobody() { su -s /bin/sh -c "$*" nobody; }
check "granted to nobody" 0 '{"n":1}' as_nobody "hub -S call test echo '{\"n\":1}'"
check "refused to nobody" 6 "Command failed: Permission denied" as_nobody "hub call test status"
check "hidden from nobody" 4 "Command failed: Not found" as_nobody "hub call other.object x"
hub list -v test | grep -qF '"defer":{"ms":"Integer","type":"String","wait":"Boolean","code":"Integer"}' ||
	fail "list -v shows no argument types"

# A message larger than the argument limit comes on standard input.
big=$(head -c 200000 /dev/zero | tr '\0' x)
out=$(printf '{"s":"%s"}' "$big" | hub -S call test echo -) || fail "stdin call failed"
[ ${#out} = 200008 ] || fail "stdin call: ${#out} bytes back"

hub -S listen 'x.*' >> /tmp/events &
# Live once a probe event comes through.
i=0
until grep -q x.probe /tmp/events 2>/dev/null; do
	[ $i -lt 100 ] || fail "the listener saw no event"
	hub send x.probe '{}'; usleep 50000; i=$((i + 1))
done
# Probes still on their way may come after the file is emptied: they are left
# out. An "other" wrongly passed would come before x.y, sent after it.
: > /tmp/events
hub send other '{"k":2}' || fail "send failed"
hub send x.y '{"k":1}' || fail "send failed"
i=0; until grep -q x.y /tmp/events || [ $i -ge 400 ]; do usleep 50000; i=$((i + 1)); done
[ "$(grep -v x.probe /tmp/events)" = '{ "x.y": {"k":1} }' ] || fail "events: $(cat /tmp/events)"

# The bus dying under listen and subscribe is a failure they report.
hub listen 'z.*' 2> /tmp/listen.err & listen_pid=$!
hub subscribe test 2> /tmp/subscribe.err & sub_pid=$!
i=0
until [ "$(hub -S call test subscribers)" = '{"subscribers":true}' ]; do
	[ $i -lt 100 ] || break; usleep 50000; i=$((i + 1))
done
hub send z.probe '{}'
kill "$hubd_pid"
wait "$listen_pid" && fail "listen exited 0 when the bus died"
rc=$?; [ $rc = 10 ] || fail "listen: status $rc"
wait "$sub_pid" && fail "subscribe exited 0 when the bus died"
rc=$?; [ $rc = 10 ] || fail "subscribe: status $rc"
grep -qx "Command failed: Connection failed" /tmp/listen.err || fail "listen said: $(cat /tmp/listen.err)"
grep -qx "Command failed: Connection failed" /tmp/subscribe.err || fail "subscribe said: $(cat /tmp/subscribe.err)"
echo "hub cli: ok"
INNER
"$QV_SANDBOX" -r "$QV_ROOT" -s "$scr" -- sh /scratch/inner.sh
