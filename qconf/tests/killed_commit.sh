#!/bin/sh
# A commit killed just before or just after its file replaces the old one:
# every staged change ends up in the file exactly once.
set -u
Q_BIN="$QV_BUILD/qconf/qconf"
PRE="$QV_BUILD/qconf/libqconf_die_at.so"
T=$(mktemp -d /tmp/qconf-killed.XXXXXX)
trap 'rm -rf "$T"' EXIT
mkdir -p "$T/c" "$T/s"
Q() { "$Q_BIN" -c "$T/c" -p "$T/s" "$@"; }
. "$QV_SRC/qconf/tests/check.sh"
# killed VAR PATH ARGS...: qconf ARGS, killed when it reaches PATH.
killed() {
	v=$1 p=$2; shift 2
	env "$v=$p" LD_PRELOAD="$PRE" "$Q_BIN" -c "$T/c" -p "$T/s" "$@"
	check "$* was killed" 137 $?
}
printf "config iface 'lan'\n\tlist dns '1.1.1.1'\n" > "$T/c/net"

# Killed after the rename, before the save file is cleared.
Q add_list net.lan.dns=2.2.2.2
killed QCONF_DIE_AT_UNLINK "$T/s/net" commit net
check "file after the killed commit" 1 "$(grep -c 2.2.2.2 "$T/c/net")"
check "value after the killed commit" "1.1.1.1 2.2.2.2" "$(Q get net.lan.dns)"
check "changes after the killed commit" "" "$(Q changes net)"
Q add_list net.lan.dns=3.3.3.3
check "changes staged after it" "add_list net.lan.dns='3.3.3.3'" "$(Q changes net)"
Q commit net
check "next commit" "1.1.1.1 2.2.2.2 3.3.3.3" "$(Q get net.lan.dns)"
check "save directory after it" "" "$(ls -A "$T/s")"

# The same, then the staged changes are reverted: what is in stays in.
Q add_list net.lan.dns=4.4.4.4
killed QCONF_DIE_AT_UNLINK "$T/s/net" commit net
Q revert net
Q add_list net.lan.dns=5.5.5.5
Q commit net
check "revert after the killed commit" "1.1.1.1 2.2.2.2 3.3.3.3 4.4.4.4 5.5.5.5" "$(Q get net.lan.dns)"

# Killed before the rename: the old file stays and the change is still staged.
Q add_list net.lan.dns=6.6.6.6
killed QCONF_DIE_AT_RENAME "$T/c/net" commit net
check "file before the rename" 0 "$(grep -c 6.6.6.6 "$T/c/net")"
check "changes before the rename" "add_list net.lan.dns='6.6.6.6'" "$(Q changes net)"
Q commit net
check "commit after it" "1.1.1.1 2.2.2.2 3.3.3.3 4.4.4.4 5.5.5.5 6.6.6.6" "$(Q get net.lan.dns)"

# The save file cleared by a new one: an old mark covers nothing of it.
Q add_list net.lan.dns=7.7.7.7
killed QCONF_DIE_AT_UNLINK "$T/s/.net.committing" commit net
Q add_list net.lan.dns=8.8.8.8
Q commit net
check "a mark left over" "1.1.1.1 2.2.2.2 3.3.3.3 4.4.4.4 5.5.5.5 6.6.6.6 7.7.7.7 8.8.8.8" "$(Q get net.lan.dns)"

[ $fails = 0 ] && echo PASS
exit $fails
