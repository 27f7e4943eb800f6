# Host side of the dezuru sandbox tests: runs the inner script given on
# standard input as process 1 of a fresh sandbox (its own network namespace)
# over the staged root, with iproute2 and jq from the host in /scratch/host.
: "${QV_ROOT:?}" "${QV_SANDBOX:?}" "${QV_SRC:?}" "${QV_BUILD:?}"
here="$QV_SRC/dezuru/systest"

# host_tool DIR PROGRAM: the program and the libraries it loads, under DIR.
host_tool() {
	p=$(command -v "$2") || { echo "missing host tool $2"; exit 1; }
	mkdir -p "$1/bin" "$1/lib"
	cp -L "$p" "$1/bin/"
	ldd "$p" | awk '/=> \//{print $3}' | while read -r l; do cp -L "$l" "$1/lib/"; done
}

sandbox_run() {
	dir=$(mktemp -d /tmp/dezuru-test.XXXXXX)
	cp "$here/inside.sh" "$dir/inside.sh"
	[ -z "${DEZURU_FIXTURES:-}" ] || cp -r "$DEZURU_FIXTURES" "$dir/fixtures"
	host_tool "$dir/host" ip
	host_tool "$dir/host" jq
	# DEZURU_ASAN_DIR: a sanitizer build of dezuru with its libraries, run in
	# place of the installed one.
	pre=
	if [ -n "${DEZURU_ASAN_DIR:-}" ]; then
		cp -r "$DEZURU_ASAN_DIR" "$dir/asan"
		pre="export DEZURU_BIN='env LD_LIBRARY_PATH=/scratch/asan ASAN_OPTIONS=detect_leaks=${DEZURU_LEAKS:-0} /scratch/asan/dezuru'"
	fi
	{ echo "$pre"; echo '. /scratch/inside.sh'; cat; echo '! grep -q "ERROR: [A-Za-z]*Sanitizer" /tmp/dezuru.log || fail "sanitizer report"'; echo 'pass'; } > "$dir/test.sh"
	sh "$QV_SANDBOX" -r "$QV_ROOT" -s "$dir" -- /bin/sh /scratch/test.sh
	rc=$?
	if [ $rc -ne 0 ]; then
		echo "--- dezuru log"
		tail -n 150 "$dir/dezuru.log" 2>/dev/null
	fi
	rm -rf "$dir"
	exit $rc
}
