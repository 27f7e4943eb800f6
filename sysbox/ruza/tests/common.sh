# Host side of the log sandbox tests: the inner script on standard input runs
# as process 1 of a fresh sandbox over the staged root, with the svcd tests'
# helpers (fail, wait_until, start_hubd, start_svcd, expect_eq...), the ones
# below and the test client at /scratch. Logs written to /scratch/*.log are
# shown when the test fails.
: "${QV_ROOT:?}" "${QV_SANDBOX:?}" "${QV_SRC:?}" "${QV_BUILD:?}"

log_sandbox_run() {
	dir=$(mktemp -d /tmp/ruza-test.XXXXXX)
	cp "$QV_SRC/svcd/systest/inside.sh" "$dir/inside.sh"
	cp "$QV_BUILD/sysbox/ruza/ruza-stream" "$dir/ruza-stream"
	cat > "$dir/test.sh" <<'H'
. /scratch/inside.sh
# The kernel log: a FIFO over /proc/kmsg, held open on descriptor 3.
fake_kmsg() {
	mkfifo /tmp/kmsg
	exec 3<>/tmp/kmsg
	mount --bind /tmp/kmsg /proc/kmsg || fail "cannot bind over /proc/kmsg"
}
# cpu_ticks PID: user and system time so far.
cpu_ticks() {
	set -- $(sed 's/.*) //' "/proc/$1/stat")
	echo $(($12 + $13))
}
H
	cat >> "$dir/test.sh"
	echo 'pass' >> "$dir/test.sh"
	sh "$QV_SANDBOX" -r "$QV_ROOT" -s "$dir" -- /bin/sh /scratch/test.sh
	rc=$?
	if [ $rc -ne 0 ]; then
		for f in "$dir"/*.log; do
			[ -e "$f" ] && { echo "--- $f"; cat "$f"; }
		done
	fi
	rm -rf "$dir"
	exit $rc
}
