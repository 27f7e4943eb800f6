# In a guest with 802.1Q: VLAN devices of `device` sections (8021q, 8021ad) on a veth, created with their id and protocol while claimed, a vid change restarting the device, a vid out of range refused.
. "$QV_SRC/dezuru/systest/common.sh"
sandbox_run <<'EOF2'
start_hubd
veth up0
base() {
	write_network <<N
config device
	option name 'v10'
	option type '8021q'
	option ifname 'up0'
	option vid '${VID:-10}'

config device
	option name 'qinq'
	option type '8021ad'
	option ifname 'up0'
	option vid '300'

config device
	option name 'vbig'
	option type '8021q'
	option ifname 'up0'
	option vid '4097'

config interface 'c'
	option ifname 'vbig'
	option proto 'static'
	option ipaddr '10.40.0.1/24'

config interface 'a'
	option ifname 'v10'
	option proto 'static'
	option ipaddr '10.10.0.1/24'

config interface 'b'
	option ifname 'qinq'
	option proto 'static'
	option ipaddr '10.30.0.1/24'
N
}
base
start_dezuru
wait_until 20 is_up a || fail "a not up"
wait_until 20 is_up b || fail "b not up"
vlan() { ip -j -d link show "$1" | jq -r '.[0] | "\(.linkinfo.info_kind) \(.linkinfo.info_data.protocol) \(.linkinfo.info_data.id) \(.link)"'; }
expect_eq "$(vlan v10)" "vlan 802.1Q 10 up0" "v10 in the kernel"
expect_eq "$(vlan qinq)" "vlan 802.1ad 300 up0" "qinq in the kernel"
expect_eq "$(addrs v10)" "10.10.0.1/24" "address on v10"
expect_eq "$(call network.device status '{"name":"v10"}' | jq -r .parent)" "up0" "status parent"
# A vid past 4094 is refused, not cut to 16 bits (4097 would be VLAN 1).
is_down c || fail "c up on vid 4097"
ip link show vbig >/dev/null 2>&1 && fail "vbig in the kernel: $(vlan vbig)"
VID=11 base
expect_eq "$(st network reload)" 0 "reload"
wait_until 20 eval '[ "$(vlan v10)" = "vlan 802.1Q 11 up0" ]' || fail "vid change: $(vlan v10)"
wait_until 20 is_up a || fail "a not up after the vid change"
call network.interface.b down >/dev/null
wait_until 20 eval '! ip link show qinq' || fail "qinq stays after down"
EOF2
