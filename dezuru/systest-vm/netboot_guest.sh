#!/bin/sh
# Inside a guest: the staged firmware boots from /init in a sandbox, its eth0
# a veth whose other end, in a peer namespace, carries VLAN 1 (a LAN host)
# and VLAN 2 (a DHCP server). From the configuration generated at first boot,
# S20network applies the switch and starts dezuru: lan comes up on br-lan over
# eth0.1 with 192.168.1.1/24 and answers the LAN host, wan leases its address
# over eth0.2, and the bus lists the network objects.
set -u
: "${QV_ROOT:?}" "${QV_SRC:?}" "${QV_BUILD:?}" "${QV_SWSIM:?}"
. "$QV_SRC/tools/tests/peer_net.sh"
T=$(mktemp -d /tmp/netboot.XXXXXX)
fail() {
	echo "FAIL: $*"
	echo "--- console"; tail -n 40 "$T/console.log"
	echo "--- syslog"; fw logread 2>/dev/null | tail -n 80
	exit 1
}
/bin/busybox insmod "$QV_SWSIM" || fail "cannot load $QV_SWSIM"

# The peer: a LAN host on VLAN 1, a DHCP server on VLAN 2.
peer_netns || fail "peer namespace"
SRV=$PEER
peer() { nsenter -t "$SRV" -n "$@"; }

# The board: process 1 waits for its Ethernet device, as the kernel brings
# it before init, then runs /init with the board's command line and tree.
cat > "$T/run.sh" <<RUN
exec sh "$QV_SRC/tools/sandbox" -c -r "$QV_ROOT" -s "$T" -k "console=ttyS0,115200 rootfstype=squashfs,jffs2" \
	-d "$QV_BUILD/loader/board.dtb" -- \
	/bin/sh -c 'while [ ! -e /sys/class/net/eth0 ]; do usleep 10000; done; exec /init'
RUN
script -qefc "sh $T/run.sh" "$T/console.log" </dev/null >/dev/null &
P1=$(sandbox_init "$T") || fail "no process 1"
# fw CMD...: CMD in the firmware's namespaces and tree; fwnet CMD...: the
# guest's CMD in the firmware's network only.
fw() { nsenter -t "$P1" -m -n -p -u -i -r -w env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }
fwnet() { nsenter -t "$P1" -n "$@"; }

ip link add ext0 netns "$SRV" type veth peer name eth0 netns "$P1" || fail "no veth eth0"
peer sh -ec '
	ip link set lo up; ip link set ext0 up
	ip link add link ext0 name ext0.1 type vlan id 1
	ip link add link ext0 name ext0.2 type vlan id 2
	ip addr add 192.168.1.2/24 dev ext0.1; ip link set ext0.1 up
	ip addr add 10.0.2.1/24 dev ext0.2; ip link set ext0.2 up' || fail "peer VLANs"
cat > "$T/udhcpd.conf" <<C
start 10.0.2.100
end 10.0.2.100
interface ext0.2
lease_file $T/udhcpd.leases
pidfile $T/udhcpd.pid
option subnet 255.255.255.0
option router 10.0.2.1
option dns 10.0.2.53
option lease 3600
C
: > "$T/udhcpd.leases"
peer /bin/busybox udhcpd -f "$T/udhcpd.conf" >"$T/udhcpd.log" 2>&1 &

# up IFACE: its status says up.
up() { [ "$(fw /sbin/ifstatus "$1" 2>/dev/null | jq -r .up 2>/dev/null)" = true ]; }
n=0
until up lan && up wan; do
	n=$((n + 1)); [ $n -lt 240 ] || fail "lan and wan not up: $(fw /sbin/ifstatus lan | jq -c '{up, errors}') $(fw /sbin/ifstatus wan | jq -c '{up, errors}')"
	sleep 0.5
done

expect_eq() { [ "$1" = "$2" ] || fail "$3: got '$1', want '$2'"; }
# The kernel's side.
link() { fwnet ip -j -d link show "$1" | jq -r ".[0] | $2"; }
expect_eq "$(link eth0.1 '"\(.linkinfo.info_kind) \(.linkinfo.info_data.id) \(.link) \(.master)"')" "vlan 1 eth0 br-lan" "eth0.1"
expect_eq "$(link eth0.2 '"\(.linkinfo.info_kind) \(.linkinfo.info_data.id) \(.link)"')" "vlan 2 eth0" "eth0.2"
expect_eq "$(link br-lan '"\(.linkinfo.info_kind) \(.operstate)"')" "bridge UP" "br-lan"
addrs() { fwnet ip -j -4 addr show dev "$1" | jq -r '[.[0].addr_info[] | "\(.local)/\(.prefixlen)"] | join(" ")'; }
expect_eq "$(addrs br-lan)" "192.168.1.1/24" "lan address"
expect_eq "$(addrs eth0.2)" "10.0.2.100/24" "wan lease"
expect_eq "$(fwnet ip -4 route show default | cut -d' ' -f1-5)" "default via 10.0.2.1 dev eth0.2" "default route"
peer /bin/busybox ping -c 1 -W 5 192.168.1.1 >/dev/null || fail "the LAN host gets no answer from 192.168.1.1"

# The daemon's side: the status records and the bus objects.
expect_eq "$(fw /sbin/ifstatus lan | jq -c '[.proto, .device, ."l3_device", ."ipv4-address"]')" \
	'["static","br-lan","br-lan",[{"address":"192.168.1.1","mask":24}]]' "ifstatus lan"
expect_eq "$(fw /sbin/ifstatus wan | jq -c '[.proto, ."l3_device", ."ipv4-address", ."dns-server"]')" \
	'["dhcp","eth0.2",[{"address":"10.0.2.100","mask":24}],["10.0.2.53"]]' "ifstatus wan"
objs=$(fw hub list)
for o in network network.device network.interface network.interface.lan network.interface.wan; do
	printf '%s\n' "$objs" | grep -qx "$o" || fail "hub list has no $o: $objs"
done

# The switch as S20network loaded it from the generated configuration.
sw() { fw switchctl dev switch0 "$@"; }
# shellcheck disable=SC2046
expect_eq "$(echo $(sw get enable_vlan) / $(sw vlan 1 get ports) / $(sw vlan 2 get ports))" "1 / 1 2 3 4 6t / 0 6t" "switch"
echo "netboot: ok"
