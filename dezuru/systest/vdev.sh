# MAC-VLAN and veth devices of `device` sections: created with their options while claimed, deleted with the last release.
. "$QV_SRC/dezuru/systest/common.sh"
sandbox_run <<'EOF2'
start_hubd
veth up0
write_network <<'N'
config device
	option name 'mv0'
	option type 'macvlan'
	option ifname 'up0'
	option mode 'vepa'
	option macaddr '02:00:00:00:00:42'

config device
	option name 'mv1'
	option type 'macvlan'
	option ifname 'up0'
	option mode 'sideways'

config device
	option name 've0'
	option type 'veth'
	option peer_name 've0-far'
	option peer_macaddr '02:00:00:00:01:01'

config device
	option name 've1'
	option type 'veth'

config interface 'a'
	option ifname 'mv0'
	option proto 'static'
	option ipaddr '10.1.0.1/24'

config interface 'b'
	option ifname 'mv1'
	option proto 'static'
	option ipaddr '10.2.0.1/24'

config interface 'c'
	option ifname 've0'
	option proto 'static'
	option ipaddr '10.3.0.1/24'

config interface 'd'
	option ifname 've1'
	option proto 'static'
	option ipaddr '10.4.0.1/24'
N
start_dezuru
for i in a b c d; do wait_until 5 is_up $i || fail "$i not up"; done

link() { ip -j -d link show "$1" | jq -r ".[0] | $2"; }
expect_eq "$(link mv0 '"\(.linkinfo.info_kind) \(.linkinfo.info_data.mode) \(.address) \(.link)"')" \
	"macvlan vepa 02:00:00:00:00:42 up0" "mv0 in the kernel"
# An unknown mode sends none: the kernel's default.
expect_eq "$(link mv1 '"\(.linkinfo.info_kind) \(.linkinfo.info_data.mode)"')" "macvlan vepa" "mv1 in the kernel"
expect_eq "$(addrs mv0)" "10.1.0.1/24" "address on mv0"
expect_eq "$(link ve0-far '"\(.linkinfo.info_kind) \(.address)"')" "veth 02:00:00:00:01:01" "peer of ve0"
expect_eq "$(call network.device status '{"name":"ve0"}' | jq -r .peer)" "ve0-far" "status peer"
expect_eq "$(call network.device status '{"name":"mv0"}' | jq -r .parent)" "up0" "status parent"
# Without a peer name the kernel names the peer; no "peer" is reported.
expect_eq "$(link ve1 .linkinfo.info_kind)" "veth" "ve1 in the kernel"
expect_eq "$(call network.device status '{"name":"ve1"}' | jq -r '.peer // "none"')" "none" "no peer of ve1"

# The last release deletes the link (and the peer with a veth).
call network.interface.a down >/dev/null
call network.interface.c down >/dev/null
wait_until 5 eval '! ip link show mv0' || fail "mv0 stays after down"
wait_until 5 eval '! ip link show ve0-far' || fail "ve0 pair stays after down"
ip link show up0 >/dev/null || fail "the parent went with the macvlan"
call network.interface.a up >/dev/null
wait_until 5 is_up a || fail "a not up again"
expect_eq "$(addrs mv0)" "10.1.0.1/24" "address on mv0 again"
EOF2
