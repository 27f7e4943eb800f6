# Host side of the log sandbox tests: the inner script on standard input runs
# as process 1 of a fresh sandbox over the staged root, with the test client
# and the helpers below at /scratch.
: "${QV_ROOT:?}" "${QV_SANDBOX:?}" "${QV_SRC:?}" "${QV_BUILD:?}"

log_sandbox_run() {
	dir=$(mktemp -d /tmp/ruza-test.XXXXXX)
	cp "$QV_BUILD/sysbox/ruza/ruza-stream" "$dir/ruza-stream"
	cat > "$dir/test.sh" <<'H'
set -u
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
fail() {
	echo "FAIL: $*"
	cp /tmp/*.log /scratch/ 2>/dev/null
	exit 1
}
# wait_until SECONDS COMMAND...: polls every 50 ms.
wait_until() {
	n=$(($1 * 20))
	shift
	while ! "$@" >/dev/null 2>&1; do
		n=$((n - 1))
		[ $n -gt 0 ] || return 1
		usleep 50000
	done
}
expect_eq() {
	[ "$1" = "$2" ] || fail "$3: got '$1', want '$2'"
}
start_hubd() {
	/sbin/hubd &
	HUBD=$!
	wait_until 5 test -S /var/run/hub.sock || fail "hubd did not come up"
}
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
	echo 'echo PASS' >> "$dir/test.sh"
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
