#!/bin/sh
# shjson.sh under BusyBox ash and bash, with the tools of the build tree.
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
PATH=$QV_BUILD/vazavuz/tools:$QV_BUILD/vevidoreri:$PATH
export PATH
rc=0
for sh in "busybox ash" bash; do
	$sh "$here/shjson_cases.sh" "$here/../shjson.sh" "$scratch" || { echo "shjson.sh failed under $sh"; rc=1; }
done

# The tool's own statuses: usage 2, read error 3, bad JSON 4.
shjson >/dev/null 2>&1; [ $? = 2 ] || { echo "FAIL: usage status"; rc=1; }
for prefix in 1x a_b 'a;b' ''; do
	shjson load "$prefix" </dev/null 2>/dev/null; [ $? = 2 ] || { echo "FAIL: prefix '$prefix' not refused"; rc=1; }
done
shjson load J <"$scratch" 2>/dev/null; [ $? = 3 ] || { echo "FAIL: read error status"; rc=1; }
echo '{"a":' | shjson load J 2>/dev/null; [ $? = 4 ] || { echo "FAIL: bad JSON status"; rc=1; }
printf 'object\0\0string\0a\0' | shjson dump 2>/dev/null; [ $? = 4 ] || { echo "FAIL: open record stream"; rc=1; }
printf 'object\0\0int\0a\0x\0close\0' | shjson dump 2>/dev/null; [ $? = 4 ] || { echo "FAIL: bad int record"; rc=1; }
[ $rc = 0 ] && echo "shjson: ok"
exit $rc
