#!/bin/sh
# The stand-ins for the board's lock and netmsg applets, as preinit uses them.
set -e
scr=$(mktemp -d /tmp/applets-test.XXXXXX)
trap 'rm -rf "$scr"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
cp "$QV_BUILD/tools/udp_catch" "$scr/"

cat > "$scr/inside.sh" <<'IN'
out=/scratch/result
check() { if eval "$2"; then echo "ok $1" >> $out; else echo "FAIL $1" >> $out; fi; }
await() { i=0; while ! eval "$1"; do [ $i -lt 500 ] || return 1; usleep 10000; i=$((i+1)); done; }

# lock: held by a process of its own, named in the file; -n fails while it
# is held, -w returns once -u released it; a shared lock admits another.
check "lock taken" 'lock /tmp/l && pid=$(cat /tmp/l) && [ -d /proc/$pid ] && [ "$pid" != $$ ]'
check "-n fails while held" '! lock -n /tmp/l'
(lock -w /tmp/l; echo free > /tmp/waited) &
check "-u releases, -w returns" 'lock -u /tmp/l && await "[ -s /tmp/waited ]" && lock -n /tmp/l && lock -u /tmp/l'
check "shared locks together" 'lock -s /tmp/s && lock -s -n /tmp/s && ! lock -n /tmp/s'
check "-u ignores a bad holder" 'echo 1 > /tmp/bad && lock -u /tmp/bad && echo -5 > /tmp/bad && lock -u /tmp/bad'
check "usage" 'lock 2>/dev/null; [ $? = 2 ]'

# netmsg: one datagram of 1001 bytes to port 4919: DE AD, the text, zeros.
/scratch/udp_catch 4919 /tmp/msg > /tmp/bound &
await "[ -s /tmp/bound ]"
netmsg 127.0.0.1 'Please press button now to enter failsafe\n'
check "datagram" 'await "[ -s /tmp/msg ]" && [ $(wc -c < /tmp/msg) = 1001 ] &&
	[ "$(head -c 2 /tmp/msg | od -An -tx1 | tr -d " ")" = dead ] &&
	[ "$(tail -c +3 /tmp/msg | tr -d "\000")" = "Please press button now to enter failsafe\n" ]'
check "bad address" '! netmsg nowhere x 2>/dev/null'
IN
"$QV_SANDBOX" -s "$scr" -- /bin/sh /scratch/inside.sh
cat "$scr/result"
grep -q FAIL "$scr/result" && fail "applets"
[ "$(grep -c '^ok' "$scr/result")" = 8 ] || fail "not every check ran"
echo "applets: ok"
