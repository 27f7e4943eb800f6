#!/bin/sh
# The boarddef_ functions in the staged root: switch layouts, interface roles, attributes, the other members, loading and flushing.
. "$QV_SRC/svcd/systest/common.sh"
sandbox_run <<'IN'
set +u
CFG=/tmp/board.json
. /lib/functions/qconf-defaults.sh

# Switch layouts: specifications -> switch0 and network, as one line each.
# The row is: expected JSON, then the specifications.
switch_row() {
	want=$1
	shift
	json_init
	boarddef_add_switch switch0 "$@"
	expect_eq "$(json_dump)" "$want" "boarddef_add_switch $*"
}
P='{ "switch": { "switch0": { "enable": true, "reset": true'
switch_row "$P, \"ports\": [ { \"num\": 0, \"role\": \"lan\" }, { \"num\": 1, \"role\": \"wan\" }, { \"num\": 2, \"role\": \"lan\" }, { \"num\": 6, \"device\": \"eth0\", \"need_tag\": false, \"want_untag\": false } ], \"roles\": [ { \"role\": \"lan\", \"ports\": \"0 6t\", \"device\": \"eth0.1\" }, { \"role\": \"wan\", \"ports\": \"1 6t\", \"device\": \"eth0.2\" }, { \"role\": \"lan\", \"ports\": \"2 6t\", \"device\": \"eth0.3\" } ] } }, \"network\": { \"lan\": { \"ifname\": \"eth0.1 eth0.3\", \"protocol\": \"static\" }, \"wan\": { \"ifname\": \"eth0.2\", \"protocol\": \"dhcp\" } } }" \
	0:lan 1:wan 2:lan 6@eth0
# Two CPU ports take the VLANs in turn.
switch_row "$P, \"ports\": [ { \"num\": 1, \"role\": \"lan\" }, { \"num\": 2, \"role\": \"wan\" }, { \"num\": 5, \"device\": \"eth1\", \"need_tag\": false, \"want_untag\": false }, { \"num\": 6, \"device\": \"eth0\", \"need_tag\": false, \"want_untag\": false } ], \"roles\": [ { \"role\": \"lan\", \"ports\": \"1 5t\", \"device\": \"eth1.1\" }, { \"role\": \"wan\", \"ports\": \"2 6t\", \"device\": \"eth0.2\" } ] } }, \"network\": { \"lan\": { \"ifname\": \"eth1.1\", \"protocol\": \"static\" }, \"wan\": { \"ifname\": \"eth0.2\", \"protocol\": \"dhcp\" } } }" \
	1:lan 2:wan 5@eth1 6@eth0
# An untagged CPU port carries its one role on the bare device; a CPU port
# that needs the tag keeps it; labels give the index; a CPU port between
# two ports of one role does not split their VLAN.
switch_row "$P, \"ports\": [ { \"num\": 1, \"role\": \"lan\", \"index\": 2 }, { \"num\": 2, \"role\": \"lan\", \"index\": 1 }, { \"num\": 6, \"device\": \"eth0\", \"need_tag\": false, \"want_untag\": true } ], \"roles\": [ { \"role\": \"lan\", \"ports\": \"1 2 6\", \"device\": \"eth0\" } ] } }, \"network\": { \"lan\": { \"ifname\": \"eth0\", \"protocol\": \"static\" } } }" \
	1:lan:2 2:lan:1 6u@eth0
switch_row "$P, \"ports\": [ { \"num\": 1, \"role\": \"guest\" }, { \"num\": 7, \"device\": \"eth0\", \"need_tag\": true, \"want_untag\": false }, { \"num\": 2, \"role\": \"guest\" } ], \"roles\": [ { \"role\": \"guest\", \"ports\": \"1 2 7t\", \"device\": \"eth0.1\" } ] } }, \"network\": { \"guest\": { \"ifname\": \"eth0.1\", \"protocol\": \"none\" } } }" \
	1:guest 7t@eth0 2:guest
# Anything else is skipped; without a CPU port the roles get no device and
# no interface; without specifications only enable and reset.
switch_row "$P, \"ports\": [ { \"num\": 3, \"role\": \"lan\" } ], \"roles\": [ { \"role\": \"lan\", \"ports\": \"3\" } ] } } }" \
	x:lan 3:lan :lan 4: 5:lan:x 6@ 7x@eth0 bogus
switch_row "$P } } }"

# Two switches add their devices to one role, each device once.
json_init
boarddef_add_switch switch0 1:lan 6@eth0
boarddef_add_switch switch1 1:lan 6@eth1
boarddef_add_switch switch1 1:lan 6@eth1
json_select network && json_select lan && json_get_var v ifname
expect_eq "$v" "eth0.1 eth1.1" "lan over two switches"

# Interface roles: a key written again keeps its place; pairs stop at the
# first empty option or value; protocols default by role; an empty role
# does nothing.
json_init
boarddef_set_interface_lan "eth0.1"
boarddef_set_interface_macaddr lan 00:11:22:33:44:55
boarddef_set_interface lan ifname eth0.9 protocol pppoe
boarddef_set_interfaces_lan_wan "eth0.1 eth0.2" "eth1"
boarddef_set_interface_wan eth2 pppoe
boarddef_set_interface iot ifname eth3 mtu "" vlan 3
boarddef_set_interface "" ifname eth4
boarddef_set_interface_macaddr wan ""
expect_eq "$(json_dump)" '{ "network": { "lan": { "ifname": "eth0.1 eth0.2", "protocol": "static", "macaddr": "00:11:22:33:44:55" }, "wan": { "ifname": "eth2", "protocol": "pppoe" }, "iot": { "ifname": "eth3", "protocol": "none" } } }' "interface roles"

# Switch and port attributes: true/false and one digit are typed.
json_init
boarddef_add_switch switch0 1:lan 2:lan 6@eth0
boarddef_add_switch_attr switch0 enable false
boarddef_add_switch_attr switch0 a 1
boarddef_add_switch_attr switch0 b 10
boarddef_add_switch_attr switch0 c true
boarddef_add_switch_port_attr switch0 2 link 0
boarddef_add_switch_port_attr switch0 2 name "port two"
boarddef_add_switch_port_attr switch0 9 x y
boarddef_add_switch_port_attr nosuch 2 x y
boarddef_set_ar8xxx_switch_mib switch0 1 500
json_select switch && json_select switch0
expect_eq "$(json_get_keys k && echo "$k")" "enable reset ports roles a b c ar8xxx_mib_type ar8xxx_mib_poll_interval" "switch keys"
for row in enable:boolean:0 a:int:1 b:string:10 c:boolean:1; do
	IFS=: read -r key type value <<R
$row
R
	json_get_type t "$key"
	json_get_var v "$key"
	expect_eq "$t:$v" "$type:$value" "switch attribute $key"
done
json_select ports && json_select 2 && json_select attr
json_get_vars link name
expect_eq "$link/$name" "0/port two" "port attributes"
json_select && json_select switch && json_select nosuch 2>/dev/null && fail "an attribute created a switch"

# The other members, in the order they are first written.
json_init
boarddef_set_board_id acme,x1
boarddef_set_model_name "Acme X1"
boarddef_set_led_gpio power Power acme:green:power 7 1
boarddef_set_led_netdev wan WAN acme:blue:wan eth0.2
boarddef_set_led_timer st Status acme:red:st 500 250
boarddef_set_led_usbport usb USB acme:usb usb1-port1 usb2-port1
boarddef_set_led_rssi rl RSSI acme:rssi wlan0 1 40
boarddef_set_led_switch l1 LAN1 acme:lan1 switch0 0x01 0x0f link
boarddef_set_led_netdev power Power acme:green:power eth0
boarddef_add_gpio_switch poe "PoE Passthrough" 17
boarddef_set_rssimon wlan0 200000
boarddef_add_vdsl_modem a 'a43' ptm
boarddef_add_atm_bridge 1 32 llc bridged dsl
boarddef_set_hostname acme
boarddef_set_ntpserver 0.pool 1.pool
boarddef_set_ntpserver 2.pool
expect_eq "$(json_dump)" '{ "model": { "id": "acme,x1", "name": "Acme X1" }, "led": { "power": { "name": "Power", "sysfs": "acme:green:power", "type": "netdev", "device": "eth0", "mode": "link tx rx" }, "wan": { "name": "WAN", "sysfs": "acme:blue:wan", "type": "netdev", "device": "eth0.2", "mode": "link tx rx" }, "st": { "name": "Status", "sysfs": "acme:red:st", "type": "timer", "trigger": "timer", "delayon": 500, "delayoff": 250 }, "usb": { "name": "USB", "sysfs": "acme:usb", "type": "usbport", "ports": [ "usb1-port1", "usb2-port1" ] }, "rl": { "name": "RSSI", "sysfs": "acme:rssi", "type": "rssi", "iface": "wlan0", "minq": "1", "maxq": "40", "offset": "0", "factor": "1" }, "l1": { "name": "LAN1", "sysfs": "acme:lan1", "trigger": "switch0", "type": "switch", "mode": "link", "port_mask": "0x01", "speed_mask": "0x0f" } }, "gpioswitch": { "poe": { "name": "PoE Passthrough", "pin": 17, "default": 0 } }, "rssimon": { "wlan0": { "refresh": 200000 } }, "dsl": { "modem": { "type": "vdsl", "annex": "a", "tone": "a43", "xfer_mode": "ptm" }, "atmbridge": { "vpi": 1, "vci": 32, "encaps": "llc", "payload": "bridged", "nameprefix": "dsl" } }, "system": { "hostname": "acme", "ntpserver": [ "0.pool", "1.pool", "2.pool" ] } }' "other members"

# Loading and flushing: the model is added once, from the identity files;
# a description that cannot be read is neither replaced nor added to.
mkdir -p /tmp/sysinfo
echo acme,x2 >/tmp/sysinfo/board_name
rm -f "$CFG"
board_config_update || fail "board_config_update without a file"
boarddef_set_hostname h1
board_config_flush || fail "board_config_flush"
echo "Acme X2" >/tmp/sysinfo/model
board_config_update || fail "board_config_update of the written file"
boarddef_set_interface_lan eth0
board_config_flush
expect_eq "$(json_init; json_load_file "$CFG"; json_dump)" '{ "model": { "id": "acme,x2" }, "system": { "hostname": "h1" }, "network": { "lan": { "ifname": "eth0", "protocol": "static" } } }' "update and flush"
# A script that describes nothing new, or only what is there already,
# leaves the file itself in place; a change replaces it.
ino=$(stat -c %i "$CFG")
for change in : "boarddef_set_hostname h1" "boarddef_set_hostname h2"; do
	board_config_update || fail "board_config_update before '$change'"
	$change
	board_config_flush || fail "board_config_flush after '$change'"
	case $change in
	*h2) [ "$(stat -c %i "$CFG")" != "$ino" ] || fail "a change left the file in place" ;;
	*) expect_eq "$(stat -c %i "$CFG")" "$ino" "file after '$change'" ;;
	esac
done
expect_eq "$(json_init; json_load_file "$CFG"; json_select system; json_get_var h hostname; echo "$h")" h2 "changed hostname"
printf '{ "model": ' >"$CFG"
board_config_update 2>/dev/null && fail "board_config_update of a broken file succeeded"
CFG=$CFG /etc/board.d/02_network 2>/dev/null && fail "a board script over a broken file succeeded"
expect_eq "$(cat "$CFG")" '{ "model": ' "broken file"
IN
