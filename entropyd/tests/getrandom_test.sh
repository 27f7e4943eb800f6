#!/bin/sh
# getrandom: output length in chunks, and the error statuses and messages.
set -u
bin=$QV_BUILD/entropyd/getrandom
fail=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

for n in 1 255 256 600 4096; do
	"$bin" "$n" > "$tmp/out" 2> "$tmp/err" || { echo "FAIL: getrandom $n: status $?"; fail=1; }
	[ "$(wc -c < "$tmp/out")" -eq "$n" ] || { echo "FAIL: getrandom $n wrote $(wc -c < "$tmp/out") bytes"; fail=1; }
done
# 600 bytes come in writes of 256, 256 and 88.
command -v strace > /dev/null && strace -f -e trace=write -o "$tmp/trace" "$bin" 600 > /dev/null 2>&1 && {
	got=$(grep -o '= [0-9]*$' "$tmp/trace" | tr -d '= ' | tr '\n' ' ')
	[ "$got" = "256 256 88 " ] || { echo "FAIL: writes of 600: $got"; fail=1; }
}

# status, expected standard error, arguments
while IFS='|' read -r want msg args; do
	# shellcheck disable=SC2086
	"$bin" $args > "$tmp/out" 2> "$tmp/err"
	st=$?
	msg=$(printf '%s' "$msg" | sed "s|BIN|$bin|")
	[ "$st" = "$want" ] || { echo "FAIL: getrandom $args: status $st"; fail=1; }
	[ "$(head -1 "$tmp/err")" = "$msg" ] || { echo "FAIL: getrandom $args: $(cat "$tmp/err")"; fail=1; }
	[ ! -s "$tmp/out" ] || { echo "FAIL: getrandom $args wrote output"; fail=1; }
done <<'CASES'
1|Invalid <nb> param (must be > 0)|0
1|Invalid <nb> param (must be > 0)|abc
1|Invalid <nb> param (must be > 0)|-5
1|Usage: BIN <nb>|
1|Usage: BIN <nb>|1 2
CASES

# A terminal on standard output gets nothing.
if command -v script > /dev/null; then
	script -qec "$bin 16 2>$tmp/tty" /dev/null > "$tmp/out"
	[ "$(cat "$tmp/tty")" = "Not outputting random to a tty" ] || { echo "FAIL: tty: $(cat "$tmp/tty")"; fail=1; }
fi
# A write into a full device fails with status 1.
"$bin" 16 > /dev/full 2> "$tmp/err"; st=$?
[ "$st" = 1 ] && grep -q '^write() failed: ' "$tmp/err" || { echo "FAIL: /dev/full: $st $(cat "$tmp/err")"; fail=1; }
exit $fail
