# Host side of the svcd sandbox tests: runs the inner script given on standard
# input as process 1 of a fresh sandbox over the staged root.
: "${QV_ROOT:?}" "${QV_SANDBOX:?}" "${QV_SRC:?}" "${QV_BUILD:?}"
here="$QV_SRC/svcd/systest"

sandbox_run() {
	dir=$(mktemp -d /tmp/svcd-test.XXXXXX)
	cp "$here/inside.sh" "$dir/inside.sh"
	cp "$QV_BUILD/svcd/systest/svcd_test_publisher" "$dir/publisher" 2>/dev/null || true
	cp "$QV_BUILD/svcd/systest/svcd_test_logsink" "$dir/logsink" 2>/dev/null || true
	{ echo '. /scratch/inside.sh'; cat; echo 'pass'; } > "$dir/test.sh"
	sh "$QV_SANDBOX" -r "$QV_ROOT" -s "$dir" -- /bin/sh /scratch/test.sh
	rc=$?
	if [ $rc -ne 0 ]; then
		echo "--- svcd log"
		cat "$dir/svcd.log" 2>/dev/null
		echo "--- syslog"
		cat "$dir/messages" 2>/dev/null
	fi
	rm -rf "$dir"
	exit $rc
}
