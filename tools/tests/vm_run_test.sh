#!/bin/sh
# tools/vm-run: one case ($CASE) a test, each one guest.
: "${QV_VM_RUN:?}" "${CASE:?}"
T=$(mktemp -d /tmp/vm-run-test.XXXXXX)
trap 'rm -rf "$T"' EXIT
fail() {
	echo "FAIL: $*"
	for f in out err; do [ -s "$T/$f" ] && { echo "--- $f"; tail -n 40 "$T/$f"; }; done
	exit 1
}
vm() { sh "$QV_VM_RUN" "$@" >"$T/out" 2>"$T/err"; rc=$?; }

case $CASE in
status)
	# Status, the two streams apart, the caller's directory and variables,
	# writes discarded but in a writable share, a fresh kernel of its own.
	mkdir "$T/w"
	echo host > "$T/file"
	cd "$T"
	QV_PASSED="a 'b' c" OTHER=x vm -w "$T/w" -e OTHER -e SET=y -- sh -c '
		echo out1; echo err1 >&2; echo out2
		echo "$PWD|$QV_PASSED|$OTHER|$SET|$(id -u)" > w/seen
		echo guest > file; touch new; uname -r > w/kernel; exit 7'
	[ "$rc" = 7 ] || fail "status $rc, not 7"
	[ "$(cat "$T/out")" = "out1
out2" ] || fail "stdout"
	[ "$(cat "$T/err")" = err1 ] || fail "stderr"
	[ "$(cat "$T/w/seen")" = "$T|a 'b' c|x|y|0" ] || fail "guest saw: $(cat "$T/w/seen")"
	[ "$(cat "$T/file")" = host ] && [ ! -e "$T/new" ] || fail "a write outside the share reached the host"
	[ "$(cat "$T/w/kernel")" != "$(uname -r)" ] || fail "the guest runs the host's kernel"
	;;
timeout)
	vm -t 20 -- sleep 1000
	[ "$rc" = 124 ] || fail "status $rc, not 124"
	grep -q 'no result within 20s' "$T/err" || fail "no time-out message"
	;;
crash)
	vm -- sh -c 'echo c > /proc/sysrq-trigger; sleep 100'
	[ "$rc" = 125 ] || fail "status $rc, not 125"
	grep -q 'guest died' "$T/err" && grep -q 'Kernel panic' "$T/err" || fail "no console tail with the panic"
	;;
output)
	# More than the console could carry in the time, on both streams.
	vm -- sh -c 'head -c 16777216 /dev/zero | tr "\0" a; head -c 1048576 /dev/zero | tr "\0" b >&2'
	[ "$rc" = 0 ] || fail "status $rc"
	[ "$(tr -d a < "$T/out" | wc -c)" = 0 ] && [ "$(wc -c < "$T/out")" = 16777216 ] || fail "stdout is $(wc -c < "$T/out") bytes"
	[ "$(tr -d b < "$T/err" | wc -c)" = 0 ] && [ "$(wc -c < "$T/err")" = 1048576 ] || fail "stderr is $(wc -c < "$T/err") bytes"
	;;
term|kill)
	# A runner stopped takes its guest with it, and its run folder goes.
	sig=$(echo "$CASE" | tr a-z A-Z)
	mkdir "$T/w"
	sh "$QV_VM_RUN" -t 120 -w "$T/w" -- sh -c "touch $T/w/up; sleep 1000" >"$T/out" 2>"$T/err" &
	runner=$!
	n=0
	until [ -e "$T/w/up" ]; do
		n=$((n + 1)); [ $n -lt 600 ] || fail "guest never came up"
		sleep 0.1
	done
	qemu=
	for p in $(pgrep -f -- "path=$T/w,"); do
		[ "$(cat "/proc/$p/comm" 2>/dev/null)" = qemu-system-x86 ] && qemu=$p
	done
	[ -n "$qemu" ] || fail "no QEMU found"
	run=$(tr '\0' '\n' < "/proc/$qemu/cmdline" | sed -n 's,^\(/tmp/vm-run\.[^/]*\)/initrd$,\1,p')
	kill -"$sig" "$runner"
	n=0
	while kill -0 "$qemu" 2>/dev/null; do
		n=$((n + 1)); [ $n -lt 100 ] || { kill -KILL "$qemu"; fail "QEMU outlived its runner"; }
		sleep 0.1
	done
	wait "$runner"
	# SIGTERM cleans up at once; after SIGKILL the next runner does.
	[ "$sig" = TERM ] || sh "$QV_VM_RUN" -t 1 -- true 2>/dev/null
	[ ! -e "$run" ] || fail "$run left behind"
	;;
module)
	vm -m dummy,no_such_module -- touch /never
	[ "$rc" = 123 ] || fail "status $rc, not 123"
	grep -q 'has no module no_such_module' "$T/err" || fail "no message for the missing module"
	;;
*) fail "unknown case $CASE" ;;
esac
echo "vm-run $CASE: ok"
