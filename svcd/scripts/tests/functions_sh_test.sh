#!/bin/sh
# functions.sh in the staged root: loading a package into CONFIG_* variables, the accessors and list helpers the init scripts use.
. "$QV_SRC/svcd/systest/common.sh"
sandbox_run <<'EOF'
set +u
mkdir -p /etc/config
cat >/etc/config/one <<'C'
config main 'core'
	option name 'it'\''s $(touch /tmp/pwned) `touch /tmp/pwned`'
	option flag 'enabled'
	option odd 'maybe'
	list items 'a b'
	list items 'c'
config other
	option x '1'
config main 'second'
	option flag 'off'
C
printf "config thing 'only'\n\toption y '2'\n\tlist l 'z'\n" >/etc/config/two
. /lib/functions.sh

# Callbacks see the sections and values in file order, then one last config_cb.
config_cb() { echo "config $#:$*" >>/tmp/cb; }
option_cb() { echo "option $1=$2" >>/tmp/cb; }
list_cb() { echo "list $1=$2" >>/tmp/cb; }
config_load one || fail "config_load"
reset_cb
expect_eq "$(tr '\n' '|' </tmp/cb)" "config 2:main core|option name=it's \$(touch /tmp/pwned) \`touch /tmp/pwned\`|option flag=enabled|option odd=maybe|list items=a b|list items=c|config 2:other $(echo "$CONFIG_SECTIONS" | cut -d' ' -f2)|option x=1|config 2:main second|option flag=off|config 0:|" "callbacks"
[ -e /tmp/pwned ] && fail "a value ran as code"
expect_eq "$CONFIG_NUM_SECTIONS" 3 "section count"

# config_get and config_get_bool: values, defaults, the printing form, lists.
config_get v core name
expect_eq "$v" "it's \$(touch /tmp/pwned) \`touch /tmp/pwned\`" "value kept as text"
config_get v core missing dflt
expect_eq "$v" dflt "default"
expect_eq "$(config_get core flag)" enabled "printing form"
config_get v core items
expect_eq "$v" "a b c" "list joined"
expect_eq "$CONFIG_core_items_LENGTH" 2 "list length"
for row in "flag 1 x" "odd nil nil" "missing 0 0" "flag:second 0 x"; do
	set -- $row
	opt=${1%%:*} sec=core
	case $1 in *:*) sec=${1#*:} ;; esac
	config_get_bool b "$sec" "$opt" "$3"
	expect_eq "$b" "$2" "config_get_bool $sec.$opt"
done
config_get v 'core;touch /tmp/pwned2' name
[ -e /tmp/pwned2 ] && fail "a section name ran as code"

# config_foreach by type with arguments; config_list_foreach item by item.
seen() { echo "$1:$2" >>/tmp/each; }
config_foreach seen main arg
config_foreach seen "" all
expect_eq "$(tr '\n' ' ' </tmp/each)" "core:arg second:arg core:all $(echo "$CONFIG_SECTIONS" | cut -d' ' -f2):all second:all " "config_foreach"
item() { echo "[$1|$2]" >>/tmp/items; }
config_list_foreach core items item x
expect_eq "$(tr '\n' ' ' </tmp/items)" "[a b|x] [c|x] " "config_list_foreach"

# A second load replaces the sections and lists, not the plain options.
config_load two
expect_eq "$CONFIG_SECTIONS" only "sections after a second load"
expect_eq "${CONFIG_core_items_LENGTH}" "" "list of the first load"
expect_eq "$CONFIG_core_flag" enabled "plain option of the first load"

# append and list_contains.
l=
append l a
append l b
append l "" 
append l c ,
expect_eq "$l" "a b,c" "append"
l="start stop  reload"
list_contains l stop || fail "list_contains stop"
list_contains l "start stop" && fail "two words taken as one"
list_contains l sto && fail "part of a word"
list_contains l '*' && fail "a pattern"

# include sources DIR/*.sh in name order.
mkdir -p /tmp/inc
echo 'order="$order b"' >/tmp/inc/b.sh
echo 'order="$order a"' >/tmp/inc/a.sh
echo 'order="$order no"' >/tmp/inc/c.txt
order=
include /tmp/inc
expect_eq "$order" " a b" "include"
expect_eq "$(board_name)" generic "board name without the board file"
EOF
