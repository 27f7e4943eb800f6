#!/bin/sh
# The sandbox gives process 1, private namespaces, a scratch share and a clean root each run.
set -e
sb=$QV_SANDBOX
scr=$(mktemp -d)
trap 'rm -rf "$scr"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

"$sb" -s "$scr" -- sh -c 'echo $$ > /scratch/pid; touch /etc/written; ls /tmp > /scratch/tmp;
	ip -o link | wc -l > /scratch/links; [ -L /var ] && echo yes > /scratch/varlink'
[ "$(cat "$scr/pid")" = 1 ] || fail "command is not process 1"
[ "$(cat "$scr/links")" = 1 ] || fail "network namespace is not fresh"
[ "$(cat "$scr/varlink")" = yes ] || fail "/var is not a link"
grep -qx run "$scr/tmp" || fail "no /tmp/run"
"$sb" -- sh -c '[ ! -e /etc/written ]' || fail "root changes leaked into the next run"
[ ! -e "$QV_ROOT/etc/written" ] || fail "root changes reached the staged tree"

set +e
"$sb" -- sh -c 'exit 7'; rc=$?
[ $rc = 7 ] || fail "exit status $rc, not 7"
"$sb" -- sh -c 'busybox reboot -f; sleep 5'; rc=$?
[ $rc = 129 ] || fail "reboot ended with $rc, not 129 (SIGHUP)"
"$sb" -c -- sh -c 'busybox poweroff -f; sleep 5'; rc=$?
[ $rc = 130 ] || fail "power-off ended with $rc, not 130 (SIGINT)"
echo "sandbox: ok"
