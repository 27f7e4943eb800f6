#!/bin/sh
# board_detect in the staged root: this board's description with its MAC addresses, an unknown board, runs over an existing file.
. "$QV_SRC/svcd/systest/common.sh"
sandbox_run <<'IN'
set +u
. /usr/share/vazavuz/shjson.sh

# board_json [FILE]: the description as one line, members in file order.
board_json() {
	json_load_file "${1:-/etc/board.json}" || fail "${1:-/etc/board.json} is not JSON"
	json_dump
}

identity() {
	mkdir -p /tmp/sysinfo
	rm -f /tmp/sysinfo/board_name /tmp/sysinfo/model
	[ -n "$1" ] && printf '%s\n' "$1" >/tmp/sysinfo/board_name
	[ -n "$2" ] && printf '%s\n' "$2" >/tmp/sysinfo/model
}

# eth0 as the switch's CPU device, with an address whose +1 carries.
ip link add eth0 type veth peer name peer0 || fail "no veth eth0"
ip link set eth0 address 02:11:22:aa:bb:ff || fail "eth0 address"

identity vazureva,vez33a "VazurEva VozaduVEZEV D33E"
board_detect || fail "board_detect for this board"
expect_eq "$(board_json)" '{ "model": { "id": "vazureva,vez33a", "name": "VazurEva VozaduVEZEV D33E" }, "switch": { "switch0": { "enable": true, "reset": true, "ports": [ { "num": 1, "role": "lan" }, { "num": 2, "role": "lan" }, { "num": 3, "role": "lan" }, { "num": 4, "role": "lan" }, { "num": 0, "role": "wan" }, { "num": 6, "device": "eth0", "need_tag": false, "want_untag": false } ], "roles": [ { "role": "lan", "ports": "1 2 3 4 6t", "device": "eth0.1" }, { "role": "wan", "ports": "0 6t", "device": "eth0.2" } ] } }, "network": { "lan": { "ifname": "eth0.1", "protocol": "static", "macaddr": "02:11:22:aa:bb:ff" }, "wan": { "ifname": "eth0.2", "protocol": "dhcp", "macaddr": "02:11:22:aa:bc:00" } } }' "this board"
# Written whole and readable, with no temporary file left beside it.
expect_eq "$(stat -c %a /etc/board.json)" 644 "file mode"
expect_eq "$(ls -A /etc | grep "board\.json")" board.json "files beside the description"
grep -q '^  "model": {$' /etc/board.json || fail "the file is not indented"

# A file that holds something is left alone, whatever the board now says.
ip link set eth0 address 02:00:00:00:00:01
printf 'kept\n' >/etc/board.json
board_detect || fail "board_detect over an existing file"
expect_eq "$(cat /etc/board.json)" kept "existing file"
# An empty file is rebuilt.
: >/etc/board.json
board_detect || fail "board_detect over an empty file"
json_load_file /etc/board.json && json_select network && json_select lan && json_get_var mac macaddr
expect_eq "$mac" 02:00:00:00:00:01 "rebuilt over an empty file"

# Another output file: the same description there, /etc/board.json untouched.
rm -f /etc/board.json
board_detect /tmp/board.json || fail "board_detect /tmp/board.json"
[ -e /etc/board.json ] && fail "/etc/board.json written for another output file"
json_load_file /tmp/board.json && json_get_keys keys
expect_eq "$keys" "model switch network" "members of /tmp/board.json"

# Boards without a layout row get the fall-back: lan on eth0, wan only
# with a second Ethernet device. Identity text is stored as it stands.
odd='Acme "X1" $(touch /tmp/pwned) `touch /tmp/pwned` ;x'
for row in \
	"acme,x1|$odd|-|{ \"model\": { \"id\": \"acme,x1\", \"name\": \"Acme \\\"X1\\\" \$(touch /tmp/pwned) \`touch /tmp/pwned\` ;x\" }, \"network\": { \"lan\": { \"ifname\": \"eth0\", \"protocol\": \"static\" } } }" \
	"||-|{ \"model\": { }, \"network\": { \"lan\": { \"ifname\": \"eth0\", \"protocol\": \"static\" } } }" \
	"acme,x1|Acme|eth1|{ \"model\": { \"id\": \"acme,x1\", \"name\": \"Acme\" }, \"network\": { \"lan\": { \"ifname\": \"eth0\", \"protocol\": \"static\" }, \"wan\": { \"ifname\": \"eth1\", \"protocol\": \"dhcp\" } } }"; do
	IFS='|' read -r id model dev want <<R
$row
R
	[ "$dev" = eth1 ] && { ip link add eth1 type veth peer name peer1 || fail "no veth eth1"; }
	identity "$id" "$model"
	rm -f /etc/board.json
	board_detect || fail "board_detect for '$id'"
	expect_eq "$(board_json)" "$want" "board '$id' with $dev"
done
[ -e /tmp/pwned ] && fail "identity text ran as code"

# Without the scripts' directory nothing is written, and that is a failure.
rm -f /etc/board.json
rm -rf /etc/board.d
board_detect && fail "board_detect without /etc/board.d succeeded"
[ -e /etc/board.json ] && fail "a description without /etc/board.d"
IN
