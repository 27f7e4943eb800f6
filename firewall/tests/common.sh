# Host side of the fwc sandbox tests: runs the inner script given on standard
# input as process 1 of a fresh sandbox (its own network namespace) over the
# staged root, with the helpers of inside.sh.
: "${QV_ROOT:?}" "${QV_SANDBOX:?}" "${QV_SRC:?}" "${QV_BUILD:?}"
here="$QV_SRC/firewall/tests"

sandbox_run() {
	dir=$(mktemp -d /tmp/fwc-test.XXXXXX)
	cp "$here/inside.sh" "$dir/inside.sh"
	cp -r "$here/golden" "$dir/golden" 2>/dev/null || true
	cp "$QV_BUILD/firewall/fwc_bus_stub" "$dir/bus_stub"
	{ echo '. /scratch/inside.sh'; cat; echo 'finish'; } > "$dir/test.sh"
	sh "$QV_SANDBOX" -r "$QV_ROOT" -s "$dir" -- /bin/sh /scratch/test.sh
	rc=$?
	[ -n "${KEEP:-}" ] && echo "kept $dir" || rm -rf "$dir"
	exit $rc
}
