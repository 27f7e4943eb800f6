#!/bin/sh
# Loading a package into CONFIG_* variables and the accessors, as the scripts use them.
. "$QV_SRC/svcd/systest/common.sh"
sandbox_run <<'EOF'
set +u
mkdir -p /etc/config /tmp/alt
cat >/etc/config/net <<'C'
config interface 'lan'
	option proto 'static'
	option enabled 'on'
	option quoted 'say "hi" $HOME'
	list dns '1.1.1.1'
	list dns 'has blank'
config interface
	option proto 'dhcp'
	option enabled 'disabled'
config route 'r1'
	option target '10.0.0.0/8'
C
printf "config thing 'only'\n\tlist l 'z'\n" >/tmp/alt/other
. /lib/functions.sh

config_load net || fail "config_load net"
anon=$(echo "$CONFIG_SECTIONS" | cut -d' ' -f2)
expect_eq "$CONFIG_NUM_SECTIONS" 3 "sections"
expect_eq "$CONFIG_SECTION" r1 "current section after the load"

# config_get VAR SECTION OPTION DEFAULT, one row a case: section option default want.
while IFS='|' read -r sec opt dflt want; do
	v=unset
	config_get v "$sec" "$opt" "$dflt"
	expect_eq "$v" "$want" "config_get $sec $opt"
done <<'T'
lan|proto||static
lan|missing|dflt|dflt
lan|missing||
lan|quoted||say "hi" $HOME
lan|dns||1.1.1.1 has blank
lan|TYPE||interface
nosuch|proto|x|x
r1|target||10.0.0.0/8
T
config_get v "$anon" proto
expect_eq "$v" dhcp "anonymous section named by the store"
expect_eq "$(config_get lan proto)" static "printing form"
expect_eq "$(config_get lan proto '')" static "printing form with an empty variable"

# config_get_bool: value, default, result.
config_set lan b ""
while IFS='|' read -r val dflt want; do
	config_set lan b "$val"
	v=unset
	config_get_bool v lan b "$dflt"
	expect_eq "$v" "$want" "config_get_bool '$val' '$dflt'"
done <<'T'
1|0|1
on|0|1
true||1
yes||1
enabled|0|1
0|1|0
off|1|0
false||0
no|1|0
disabled|1|0
maybe|nil|nil
||
|on|on
|1|1
Yes|0|0
T
config_unset lan b
expect_eq "$(config_get lan b)" "" "config_unset"

# Lists: length, items one by one (blanks kept), arguments passed on.
expect_eq "$CONFIG_lan_dns_LENGTH" 2 "list length"
each() { printf '[%s|%s]' "$1" "$2" >>/tmp/items; }
config_list_foreach lan dns each extra
expect_eq "$(cat /tmp/items)" "[1.1.1.1|extra][has blank|extra]" "config_list_foreach"
config_list_foreach lan proto each
config_list_foreach lan nosuch each
config_list_foreach lan dns
expect_eq "$(cat /tmp/items)" "[1.1.1.1|extra][has blank|extra]" "non-lists and short calls give no items"

# config_foreach: every section, by type, with arguments.
walk() { printf '%s:%s:%s ' "$1" "$2" "$3" >>/tmp/walk; }
config_foreach walk interface a b
config_foreach walk route
config_foreach walk
expect_eq "$(cat /tmp/walk)" "lan:a:b $anon:a:b r1:: lan:: $anon:: r1:: " "config_foreach"

# The library's own load from another directory; the earlier lists are gone,
# plain options stay, only the new sections are walked.
QCONF_CONFIG_DIR=/tmp/alt config_load other || fail "config_load with QCONF_CONFIG_DIR"
expect_eq "$CONFIG_SECTIONS" only "sections of the second load"
expect_eq "$CONFIG_lan_dns_LENGTH$CONFIG_lan_dns" "" "list of the first load"
expect_eq "$CONFIG_lan_proto" static "plain option of the first load"
: >/tmp/walk
config_foreach walk
expect_eq "$(cat /tmp/walk)" "only:: " "config_foreach after the second load"

# CONFIG_APPEND keeps the sections already loaded.
CONFIG_APPEND=1 config_load net
expect_eq "$CONFIG_SECTIONS" "only lan $anon r1" "appended load"

# A missing package: the store's status, no sections; nothing loaded: foreach is a no-op.
config_load nosuch && fail "config_load of a missing package succeeded"
expect_eq "$CONFIG_SECTIONS$CONFIG_NUM_SECTIONS" 0 "state after a failed load"
config_foreach walk || fail "config_foreach with nothing loaded"

# Run-time state from /var/state is merged into the load.
qconf_set_state net lan up 1 || fail "qconf_set_state"
config_load net
expect_eq "$CONFIG_lan_up" 1 "run-time value"

# Offline (PKG_INSTROOT) a load does nothing and succeeds.
CONFIG_lan_proto=keep
PKG_INSTROOT=/tmp/alt config_load net || fail "offline config_load"
expect_eq "$CONFIG_lan_proto" keep "offline load left the variables alone"

# append and list_contains: variable, value, separator, want.
while IFS='|' read -r start val sep want; do
	l=$start
	if [ "$sep" = - ]; then append l "$val"; else append l "$val" "$sep"; fi
	expect_eq "$l" "$want" "append '$start' '$val' '$sep'"
done <<'T'
|a|-|a
a|b|-|a b
a||-|a
a|b|,|a,b
|b|,|b
a b|c d|-|a b c d
T
l="start stop  reload"
for row in "start 0" "reload 0" "stop 0" "sto 1" "start_stop 1" "* 1" "st* 1"; do
	set -f
	set -- $row
	set +f
	list_contains l "$1"
	expect_eq "$?" "$2" "list_contains '$1'"
done
list_contains l "start stop" && fail "two words taken as one"
append 'x;touch /tmp/pwned' y
[ -e /tmp/pwned ] && fail "a variable name ran as code"

# debug runs $DEBUG with its words, or nothing.
debug one two || fail "debug without DEBUG"
DEBUG=echo
expect_eq "$(debug one two)" "one two" "debug"
unset DEBUG

# The board name: "generic" until preinit writes the board file.
expect_eq "$(board_name)" generic "board_name without the board file"
mkdir -p /tmp/sysinfo
echo vazureva,vez33a >/tmp/sysinfo/board_name
expect_eq "$(board_name)" vazureva,vez33a "board_name"
EOF
