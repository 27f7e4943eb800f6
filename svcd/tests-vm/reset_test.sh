#!/bin/sh
# Feeding stopped without the release byte: softdog resets the guest once its
# time-out has passed, and the runner reports a guest that died.
: "${QV_VM_RUN:?}" "${QV_SRC:?}"
err=$(mktemp)
trap 'rm -f "$err"' EXIT
sh "$QV_VM_RUN" -t 180 -m softdog -- sh "$QV_SRC/svcd/tests-vm/watchdog_test.sh" reset >/dev/null 2>"$err"
rc=$?
if [ "$rc" != 125 ] || ! grep -q 'softdog: Initiating system reboot' "$err"; then
	echo "FAIL: status $rc, not a reset by softdog"
	tail -n 40 "$err"
	exit 1
fi
echo "svcd watchdog stopped without release: reset by softdog"
