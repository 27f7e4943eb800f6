#!/bin/sh
# Save files: an append on a full file system is all or nothing; a save file
# that does not parse stops every read and change and loses nothing committed.
set -u
Q_BIN="$QV_BUILD/qconf/qconf"
PRE="$QV_BUILD/qconf/libqconf_die_at.so"
T=$(mktemp -d /tmp/qconf-save.XXXXXX)
trap 'rm -rf "$T"' EXIT
T=$(cd "$T" && pwd -P)
mkdir -p "$T/c" "$T/s"
Q() { "$Q_BIN" -c "$T/c" -p "$T/s" "$@"; }
. "$QV_SRC/qconf/tests/check.sh"
printf "config iface 'lan'\n\toption proto 'static'\n" > "$T/c/net"

Q set net.lan.a=1
env QCONF_FULL_AT="$T/s/net" LD_PRELOAD="$PRE" "$Q_BIN" -c "$T/c" -p "$T/s" \
	set net.lan.b="a value long enough to be cut" 2>/dev/null
check "set on a full file system fails" 1 $?
check "save file after it" "set net.lan.a='1'" "$(cat "$T/s/net")"
Q set net.lan.c=3
Q commit net
check "commit after it" 0 $?
check "changes before and after" "1 - 3" "$(Q get net.lan.a) $(Q get net.lan.b 2>/dev/null || echo -) $(Q get net.lan.c)"
committed=$(cat "$T/c/net")

# Broken save files: the text (printf format) and the reason reported.
while IFS='|' read -r text reason; do
	printf "$text" > "$T/s/net"
	cp "$T/s/net" "$T/saved"
	for cmd in "get net.lan.a" "set net.lan.x=9" "commit net" "show net" "revert net.lan.a"; do
		msg=$(Q $cmd 2>&1 >/dev/null)
		check "$cmd status over: $text" 1 $?
		case $msg in
		*"Parse error ($reason)"*) ;;
		*) check "$cmd message over: $text" "Parse error ($reason)" "$msg" ;;
		esac
	done
	check "file after: $text" "$committed" "$(cat "$T/c/net")"
	cmp -s "$T/saved" "$T/s/net"
	check "save file kept: $text" 0 $?
	Q revert net
	check "revert of the package over: $text" "1 3" "$(Q get net.lan.a) $(Q get net.lan.c)"
done <<'TABLE'
set net.lan.d='4'\nset net.lan.e='ha|unterminated '
set net.lan.d='4'\nset net.lan.e|staged change cut short
set net.lan.d='4'\nset net.lan.e='5' extra\n|invalid staged change
frob net.lan.e='5'\n|invalid staged change
set net.lan.e='a\000b'\n|invalid staged change
TABLE

# A save file that cannot be read at all (a directory in its place).
rm -f "$T/s/net"; mkdir "$T/s/net"
for cmd in "get net.lan.a" "show net"; do
	msg=$(Q $cmd 2>&1); rc=$?
	check "$cmd over an unreadable save file" "1:qconf: qconf_load: I/O error" "$rc:$msg"
done
rmdir "$T/s/net"

[ $fails = 0 ] && echo PASS
exit $fails
