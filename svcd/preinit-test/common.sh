# Shared set-up of the preinit sandbox tests: a scratch folder with the test
# harness, and `inside SCRIPT` running a script as process 1 of a sandbox.
: "${QV_ROOT:?}" "${QV_SANDBOX:?}" "${QV_BUILD:?}"
scr=$(mktemp -d /tmp/preinit-test.XXXXXX)
trap '[ -n "$KEEP" ] || rm -rf "$scr"' EXIT
cp "$QV_BUILD/svcd/preinit-test/svcd_test_harness" "$scr/harness"
fail() { echo "FAIL: $*"; exit 1; }

# inside [sandbox options --] SCRIPT: the script runs under /bin/sh as process 1.
inside() {
	script=$1
	shift
	printf '%s\n' "$script" > "$scr/test.sh"
	sh "$QV_SANDBOX" -r "$QV_ROOT" -s "$scr" "$@" -- /bin/sh /scratch/test.sh
}

# ms: milliseconds since boot, the clock the harness prints.
ms_since_boot='awk "{ printf \"%d\n\", \$1 * 1000 }" /proc/uptime'
