#!/bin/sh
# board_detect for a sample of each board table: layout, MAC sources and GPIO switches.
. "$QV_SRC/svcd/systest/common.sh"
sandbox_run <<'IN'
set +u
. /usr/share/vazavuz/shjson.sh

ip link add eth0 type veth peer name peer0 || fail "no veth eth0"
ip link set eth0 address 02:11:22:aa:bb:ff || fail "eth0 address"

# detect BOARD: the board's description as one line.
detect() {
	mkdir -p /tmp/sysinfo
	printf '%s\n' "$1" >/tmp/sysinfo/board_name
	rm -f /etc/board.json
	board_detect || fail "board_detect for $1"
	json_load_file /etc/board.json || fail "$1: not JSON"
	json_dump
}

# board|a fragment the description must hold (one row a line)
while IFS='|' read -r board want; do
	got=$(detect "$board")
	case "$got" in
	*"$want"*) ;;
	*) fail "$board: no '$want' in $got" ;;
	esac
done <<'ROWS'
11acnas|"ports": [ { "num": 0, "role": "lan", "index": 4 }
zte-q7|"enable": false
zte-q7|"lan": { "ifname": "eth0", "protocol": "static"
mlw221|"lan": { "ifname": "eth0.2"
gehua,ghl-r-001|{ "num": 2, "role": "lan" }, { "num": 4, "role": "wan" }
e1700|"switch1"
mr200|"wan": { "ifname": "usb0", "protocol": "dhcp"
b2c|"wan": { "ifname": "eth0.2", "protocol": "dhcp"
br-6475nd|{ "num": 9, "device": "eth0"
vazureva,rb750gr3|{ "num": 0, "role": "wan" }
a5-v11|"macaddr": "02:11:22:aa:bb:ff"
dir-300-b7|"wan": { "ifname": "eth0.2", "protocol": "dhcp", "macaddr": "02:11:22:aa:bc:00" }
edimax,br-6478ac-v2|"macaddr": "02:11:22:aa:bc:01"
newifi-d1|"macaddr": "02:11:22:aa:bc:01"
hc5861|"wan": { "ifname": "eth0.2", "protocol": "dhcp", "macaddr": "02:11:22:aa:bc:00" }
dlink,dir-510l|"usb_enable05": { "name": "USB 0.5A enable", "pin": 13, "default": 1 }
vazureva,rb750gr3|"poe_passthrough": { "name": "PoE Passthrough", "pin": 17, "default": 0 }
ubnt-erx-sfp|"poe_power_port4": { "name": "PoE Power Port4", "pin": 500, "default": 0 }
all0256n-8M|"rssimon": { "wlan0": { "refresh": 200000, "threshold": 1 } }
all0256n-8M|"rssimedium": { "name": "RSSIMEDIUM", "sysfs": "all0256n:green:rssimed", "type": "rssi", "iface": "wlan0", "minq": "30", "maxq": "80", "offset": "-29", "factor": "5" }
zbtlink,zbt-we1226|"wifi_led": { "name": "wifi", "sysfs": "zbt-we1226:green:wlan", "type": "netdev", "device": "wlan0", "mode": "link tx rx" }
zbtlink,zbt-we1226|"port_mask": "0x10"
ROWS

# This board has no LED row.
case "$(detect vazureva,vez33a)" in *'"led"'*) fail "vazureva,vez33a: an LED member" ;; esac
# A board without a WAN source row: the LAN value only, no WAN address.
got=$(detect a5-v11)
case "$got" in *'"wan": {'*macaddr*) fail "a5-v11: a WAN address: $got" ;; esac
IN
