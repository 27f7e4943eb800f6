# In a guest with 802.1Q: dotted VLAN names (up0.1) made on demand as bridge members and interface devices, stacked (up0.2.7), gone with their last user, following their base device away and back.
. "$QV_SRC/dezuru/systest/common.sh"
sandbox_run <<'EOF2'
start_hubd
veth up0
# One is there already, as the early boot leaves it: taken over, deleted with the last release.
ip link add link up0 name up0.2 type vlan id 2
base() {
	write_network <<N
config interface 'lan'
	option type 'bridge'
	option ifname '${MEMBERS:-up0.1 up0.3}'
	option proto 'static'
	option ipaddr '192.168.1.1/24'

config device 'lan_dev'
	option name 'up0.3'
	option macaddr '02:00:00:00:03:03'

config interface 'wan'
	option ifname 'up0.2'
	option proto 'static'
	option ipaddr '10.2.0.1/24'

config interface 'stk'
	option ifname 'up0.2.7'
	option proto 'static'
	option ipaddr '10.27.0.1/24'

config interface 'bad'
	option ifname 'up0.x'
	option proto 'static'
	option ipaddr '10.99.0.1/24'

config interface 'big'
	option ifname 'up0.4096'
	option proto 'static'
	option ipaddr '10.98.0.1/24'
N
}
base
start_dezuru
for i in lan wan stk; do wait_until 20 is_up $i || fail "$i not up: $(status $i)"; done

# vlan DEV: kind, protocol, id and lower device, as the kernel has them.
vlan() { ip -j -d link show "$1" | jq -r '.[0] | "\(.linkinfo.info_kind) \(.linkinfo.info_data.protocol) \(.linkinfo.info_data.id) \(.link)"'; }
mac() { ip -j link show "$1" | jq -r '.[0].address'; }
ports() { ip -j link show master "$1" | jq -r '[.[].ifname] | sort | join(" ")'; }
while read -r dev want; do
	expect_eq "$(vlan "$dev")" "$want" "$dev in the kernel"
done <<T
up0.1 vlan 802.1Q 1 up0
up0.2 vlan 802.1Q 2 up0
up0.3 vlan 802.1Q 3 up0
up0.2.7 vlan 802.1Q 7 up0.2
T
expect_eq "$(ports br-lan)" "up0.1 up0.3" "bridge ports"
expect_eq "$(mac up0.3)" "02:00:00:00:03:03" "device section on a dotted name"
expect_eq "$(addrs up0.2) $(addrs up0.2.7)" "10.2.0.1/24 10.27.0.1/24" "addresses"
expect_eq "$(call network.device status '{"name":"up0.2.7"}' | jq -r '[.type, .up] | join(" ")')" "VLAN true" "status of the stacked VLAN"
# Names that are no VLAN of up0 make no device.
for i in bad big; do
	expect_eq "$(status $i | jq -c '[.up, .errors[0].code]')" '[false,"NO_DEVICE"]' "$i"
done
ip link show up0.4096 >/dev/null 2>&1 && fail "a VLAN for id 4096"

# The stacked VLAN keeps its lower one in the kernel until it goes too.
call network.interface.wan down >/dev/null
wait_until 20 is_down wan || fail "wan not down"
ip link show up0.2 >/dev/null 2>&1 || fail "up0.2 deleted while up0.2.7 holds it"
call network.interface.stk down >/dev/null
wait_until 20 eval '! ip link show up0.2' || fail "up0.2 stays without users"
ip link show up0.2.7 >/dev/null 2>&1 && fail "up0.2.7 stays after down"
call network.interface.stk up >/dev/null
wait_until 20 is_up stk || fail "stk not back"
expect_eq "$(vlan up0.2.7)" "vlan 802.1Q 7 up0.2" "up0.2.7 made again"
call network.interface.wan up >/dev/null
wait_until 20 is_up wan || fail "wan not back"

# A member leaves the bridge: its VLAN is deleted, the bridge stays; the
# device section gone, its address is the kernel's again.
idx=$(ip -j link show br-lan | jq '.[0].ifindex')
MEMBERS='up0.1' base
expect_eq "$(st network reload)" 0 "reload"
wait_until 20 eval '! ip link show up0.3' || fail "up0.3 stays after it left the bridge"
expect_eq "$(ports br-lan)" "up0.1" "ports after the reload"
expect_eq "$(ip -j link show br-lan | jq '.[0].ifindex')" "$idx" "bridge kept"
MEMBERS='up0.1 up0.3' base
sed -i '/lan_dev/,/macaddr/d' /etc/config/network
expect_eq "$(st network reload)" 0 "reload without the device section"
wait_until 20 eval '[ "$(ports br-lan)" = "up0.1 up0.3" ]' || fail "up0.3 not back: $(ports br-lan)"
[ "$(mac up0.3)" != "02:00:00:00:03:03" ] || fail "up0.3 kept the address of a removed section"

# The base device goes away and comes back: so do the VLANs and interfaces.
ip link del up0
wait_until 20 is_down wan || fail "wan up without up0"
wait_until 20 is_down stk || fail "stk up without up0"
veth up0
for i in lan wan stk; do wait_until 20 is_up $i || fail "$i not back with up0: $(status $i)"; done
expect_eq "$(vlan up0.2.7)" "vlan 802.1Q 7 up0.2" "up0.2.7 after up0 came back"
expect_eq "$(ports br-lan)" "up0.1 up0.3" "bridge ports after up0 came back"
EOF2
