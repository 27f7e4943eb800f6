#!/bin/sh
# config_generate in the staged root: this board's packages, saved packages kept, a hostile description, no IPv6.
. "$QV_SRC/svcd/systest/common.sh"
sandbox_run <<'IN'
set +u
network_want="network.loopback=interface
network.loopback.ifname='lo'
network.loopback.proto='static'
network.loopback.ipaddr='127.0.0.1'
network.loopback.netmask='255.0.0.0'
network.globals=globals
network.globals.ula_prefix='auto'
network.lan=interface
network.lan.type='bridge'
network.lan.ifname='eth0.1'
network.lan.proto='static'
network.lan.ipaddr='192.168.1.1'
network.lan.netmask='255.255.255.0'
network.lan.ip6assign='60'
network.lan_dev=device
network.lan_dev.name='eth0.1'
network.lan_dev.macaddr='02:11:22:aa:bb:ff'
network.wan=interface
network.wan.ifname='eth0.2'
network.wan.proto='dhcp'
network.wan_dev=device
network.wan_dev.name='eth0.2'
network.wan_dev.macaddr='02:11:22:aa:bc:00'
network.wan6=interface
network.wan6.ifname='eth0.2'
network.wan6.proto='dhcpv6'
network.@switch[0]=switch
network.@switch[0].name='switch0'
network.@switch[0].reset='1'
network.@switch[0].enable_vlan='1'
network.@switch_vlan[0]=switch_vlan
network.@switch_vlan[0].device='switch0'
network.@switch_vlan[0].vlan='1'
network.@switch_vlan[0].ports='1 2 3 4 6t'
network.@switch_vlan[1]=switch_vlan
network.@switch_vlan[1].device='switch0'
network.@switch_vlan[1].vlan='2'
network.@switch_vlan[1].ports='0 6t'"
system_want="system.@system[0]=system
system.@system[0].hostname='Quorvel'
system.@system[0].timezone='UTC'
system.@system[0].ttylogin='0'
system.@system[0].log_size='64'
system.@system[0].urandom_seed='0'
system.ntp=timeserver
system.ntp.enabled='1'
system.ntp.enable_server='0'
system.ntp.server='0.quorvel.pool.ntp.org' '1.quorvel.pool.ntp.org' '2.quorvel.pool.ntp.org' '3.quorvel.pool.ntp.org'"

# expect_show PACKAGE WANT: `qconf show` line by line, nothing left staged.
expect_show() {
	got=$(qconf show "$1") || fail "qconf show $1"
	[ "$got" = "$2" ] || {
		printf '%s\n' "$2" >/tmp/want
		printf '%s\n' "$got" >/tmp/got
		diff /tmp/want /tmp/got
		fail "package $1 differs"
	}
	[ -z "$(qconf changes "$1")" ] || fail "changes of $1 left staged"
}

ip link add eth0 type veth peer name peer0 || fail "no veth eth0"
ip link set eth0 address 02:11:22:aa:bb:ff || fail "eth0 address"
mkdir -p /tmp/sysinfo
echo vazureva,vez33a >/tmp/sysinfo/board_name
echo "VazurEva VozaduVEZEV D33E" >/tmp/sysinfo/model

# First boot: the description is made, then both packages.
rm -rf /etc/config/network /etc/config/system /etc/board.json
config_generate || fail "config_generate on this board"
[ -s /etc/board.json ] || fail "no board description"
cp /etc/board.json /tmp/board.this
expect_show network "$network_want"
expect_show system "$system_want"
# The log init script finds the section that it starts the log daemon for.
expect_eq "$(qconf get system.@system[0].log_size)" 64 "log size"

# Saved packages are left alone; an empty one is generated anew on its own.
qconf set system.@system[0].hostname=saved && qconf set network.lan.ipaddr=10.0.0.1 && qconf commit ||
	fail "saving changes"
saved_network=$(cat /etc/config/network)
config_generate || fail "config_generate over saved packages"
expect_eq "$(cat /etc/config/network)" "$saved_network" "saved network"
expect_eq "$(qconf get system.@system[0].hostname)" saved "saved hostname"
: >/etc/config/network
config_generate || fail "config_generate over an empty network"
expect_show network "$network_want"
expect_eq "$(qconf get system.@system[0].hostname)" saved "hostname after network alone"
rm -f /etc/config/system
config_generate || fail "config_generate without system"
expect_show system "$system_want"
expect_eq "$(qconf get network.lan.ipaddr)" 192.168.1.1 "network after system alone"

# No description can be made: status 1 and nothing written.
rm -rf /etc/board.json /etc/board.d /etc/config/network /etc/config/system
config_generate 2>/dev/null && fail "config_generate without a description succeeded"
[ -e /etc/config/network ] || [ -e /etc/config/system ] && fail "packages written without a description"

# A description of values that try to end the batch word, add a batch line,
# or reach another section; and names that are not plain words.
nl='
'
cat >/etc/board.json <<'JSON'
{
  "model": { "id": "acme,x1", "name": "Acme" },
  "network": {
    "lan": { "ifname": "eth0 eth1", "protocol": "static", "macaddr": "02:00:00:00:00:01'\nset network.loopback.proto='none" },
    "guest": { "ifname": "eth2", "protocol": "static" },
    "wan": { "ifname": "eth3", "protocol": "pppoe" },
    "iot": { "ifname": "eth4", "protocol": "static", "netmask": "255.255.0.0" },
    "lan.proto": { "ifname": "x", "protocol": "static" },
    "y=z": { "ifname": "x", "protocol": "static" },
    "dmz": { "ifname": "eth5", "protocol": "static", "ipaddr": "10.9.9.1" },
    "mgmt": { "ifname": "eth6 eth7", "protocol": "dhcp" },
    "spare": { "protocol": "static" },
    "odd": { "ifname": "eth8", "protocol": "gre" }
  },
  "switch": {
    "switch1": { "enable": false, "reset": true, "blinkrate": 2,
      "ports": [ { "num": 1, "role": "lan", "attr": { "egress": "4", "bad.name": "x" } }, { "num": 6, "device": "eth0" } ],
      "roles": [ { "role": "lan", "ports": "1 6t", "device": "eth0.1" } ] }
  },
  "dsl": {
    "atmbridge": { "vpi": 1, "vci": 32, "encaps": "llc", "payload": "bridged", "nameprefix": "dsl" },
    "modem": { "type": "vdsl", "annex": "b", "tone": "av", "xfer_mode": "ptm" }
  },
  "system": { "hostname": "host'name\nset system.ntp.enabled='0", "ntpserver": [ "ntp.example", "it's" ] },
  "rssimon": { "wlan0": { "refresh": 200000, "threshold": 1 } },
  "gpioswitch": { "poe": { "name": "PoE Power", "pin": 17, "default": 1 } },
  "led": {
    "wan": { "name": "WAN", "sysfs": "green:wan", "type": "netdev", "device": "eth3", "mode": "link tx rx" },
    "usb": { "name": "USB", "sysfs": "green:usb", "type": "usbport", "ports": [ "usb1-port1", "usb2-port1" ] },
    "sig": { "name": "Signal", "sysfs": "green:sig", "type": "rssi", "iface": "wlan0", "minq": "1", "maxq": "100", "offset": "0", "factor": "1" },
    "tick": { "name": "Tick", "sysfs": "green:tick", "type": "timer", "trigger": "timer", "delayon": 500, "delayoff": 500 },
    "gp": { "name": "GP", "sysfs": "green:gp", "type": "gpio", "trigger": "", "gpio": 3, "inverted": true },
    "x;y": { "name": "bad", "sysfs": "bad" }
  }
}
JSON
config_generate 2>/tmp/warnings || fail "config_generate on a hostile description"
expect_eq "$(qconf get network.lan_dev.macaddr)" "02:00:00:00:00:01'${nl}set network.loopback.proto='none" "hostile MAC"
expect_eq "$(qconf get network.loopback.proto)" static "loopback after the hostile MAC"
expect_eq "$(qconf get system.@system[0].hostname)" "host'name${nl}set system.ntp.enabled='0" "hostile hostname"
expect_eq "$(qconf get system.ntp.enabled)" 1 "ntp after the hostile hostname"
expect_eq "$(qconf get system.ntp.server)" "ntp.example it's" "servers of the description"
grep -q "skipping 'lan.proto'" /tmp/warnings || fail "no warning for a role that is not a name"
expect_eq "$(qconf get network.lan.proto)" static "lan after the role lan.proto"
expect_eq "$(qconf show network | grep -c '=interface$')" 10 "interfaces"
expect_eq "$(qconf show system | grep -c '=led$')" 5 "LEDs"
# Interfaces: bridges for lan and for several devices, addresses counted
# over the roles without one, the provider placeholders and the companions.
for row in \
	lan.type=bridge lan.ipaddr=192.168.1.1 \
	guest.type= guest.ipaddr=192.168.2.1 guest.netmask=255.255.255.0 \
	iot.ipaddr=192.168.3.1 iot.netmask=255.255.0.0 iot.ip6assign=60 \
	dmz.ipaddr=10.9.9.1 \
	wan.proto=pppoe wan.username=username wan.password=tumbleor wan.ipv6=1 \
	wan6.ifname=@wan wan6.proto=dhcpv6 \
	mgmt.type=bridge mgmt.proto=dhcp mgmt6.ifname=br-mgmt mgmt6.proto=dhcpv6 \
	spare= odd.proto=none guest6= \
	atm=atm-bridge atm.vpi=1 atm.vci=32 atm.encaps=llc atm.payload=bridged atm.nameprefix=dsl \
	dsl=dsl dsl.annex=b dsl.tone=av dsl.xfer_mode=ptm dsl.firmware=; do
	expect_eq "$(qconf -q get "network.${row%%=*}")" "${row#*=}" "network.${row%%=*}"
done
expect_eq "$(qconf show network | grep -c '=switch_port$')" 1 "switch ports with attributes"
for row in name=switch1 reset=1 enable_vlan=0 blinkrate=2; do
	expect_eq "$(qconf -q get "network.@switch[0].${row%%=*}")" "${row#*=}" "switch ${row%%=*}"
done
for row in device=switch1 port=1 egress=4; do
	expect_eq "$(qconf -q get "network.@switch_port[0].${row%%=*}")" "${row#*=}" "switch port ${row%%=*}"
done
expect_eq "$(qconf -q get network.@switch_vlan[0].ports)" "1 6t" "switch vlan"
for row in \
	rssid_wlan0=rssid rssid_wlan0.dev=wlan0 rssid_wlan0.refresh=200000 rssid_wlan0.threshold=1 \
	poe=gpio_switch poe.name="PoE Power" poe.gpio_pin=17 poe.value=1 \
	led_wan.trigger=netdev led_wan.dev=eth3 "led_wan.mode=link tx rx" led_wan.sysfs=green:wan \
	led_usb.trigger=usbport "led_usb.port=usb1-port1 usb2-port1" \
	led_sig.trigger=rssi led_sig.iface=rssid_wlan0 led_sig.maxq=100 \
	led_tick.trigger=timer led_tick.delayon=500 led_tick.delayoff=500 \
	led_gp.trigger=gpio led_gp.gpio=3 led_gp.inverted=1 led_gp.name=GP; do
	expect_eq "$(qconf -q get "system.${row%%=*}")" "${row#*=}" "system.${row%%=*}"
done

# Without IPv6 in the kernel: no globals, no ip6assign, no companions.
cp /tmp/board.this /etc/board.json
rm -f /etc/config/network /etc/config/system
umount -l /proc || fail "umount /proc"
[ -d /proc/sys/net/ipv6 ] && fail "IPv6 still shows"
config_generate || fail "config_generate without IPv6"
expect_show network "$(printf '%s\n' "$network_want" | grep -v -e globals -e ip6assign -e wan6)"
expect_show system "$system_want"
IN
