# common: set-up shared by the loader's shell tests (sourced)
set -eu
L=$QV_BUILD/loader
img=$L/test-image
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
fails=0
fail() { echo "FAIL: $*" >&2; fails=$((fails + 1)); }
# finish WHAT: the closing line and exit status
finish() {
	[ $fails -eq 0 ] || { echo "$fails failed" >&2; exit 1; }
	echo "$1 passed"
}
