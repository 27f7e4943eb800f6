# In a guest with the tunnel modules: tunnel devices of `device` sections created while claimed with their endpoints, refused parameters creating nothing, down deleting the link.
. "$QV_SRC/dezuru/systest/common.sh"
sandbox_run <<'EOF2'
start_hubd
write_network <<'N'
config device
	option name 'gre1'
	option type 'tunnel'
	option mode 'greip'
	option local '192.0.2.1'
	option remote '239.1.1.1'

config device
	option name 'tap1'
	option type 'tunnel'
	option mode 'gretapip'
	option remote '192.0.2.9'
	option ttl '64'
	option df '0'

config device
	option name 'ipip1'
	option type 'tunnel'
	option mode 'ipip'
	option local '192.0.2.1'
	option remote '192.0.2.2'

config device
	option name 'sit1'
	option type 'tunnel'
	option mode 'sit'
	option local '192.0.2.1'
	option remote '192.0.2.3'
	option ttl '64'

config device
	option name 'map1'
	option type 'tunnel'
	option mode 'ipip6'
	option local 'fd00::1'
	option remote 'fd00::2'

config device
	option name 'vti1'
	option type 'tunnel'
	option mode 'vtiip'
	option local '192.0.2.1'
	option remote '192.0.2.4'
N
for d in gre1 tap1 ipip1 sit1 map1 vti1; do
	printf "\nconfig interface '%s'\n\toption ifname '%s'\n\toption proto 'static'\n\toption ipaddr '10.%d.0.1/24'\n" "x$d" "$d" "$(printf %s "$d" | wc -c)" >>/etc/config/network
done
start_dezuru
for d in gre1 ipip1 sit1 map1 vti1; do wait_until 30 is_up "x$d" || fail "x$d not up"; done
tun() { ip -j -d link show "$1" | jq -r ".[0].linkinfo | $2"; }
expect_eq "$(tun gre1 '"\(.info_kind) \(.info_data.local) \(.info_data.remote) \(.info_data.ikey) \(.info_data.okey) \(.info_data.ttl) \(.info_data.pmtudisc)"')" \
	"gre 192.0.2.1 239.1.1.1 239.1.1.1 239.1.1.1 64 true" "gre1: multicast remote as keys"
expect_eq "$(tun ipip1 '"\(.info_kind) \(.info_data.remote)"')" "ipip 192.0.2.2" "ipip1"
expect_eq "$(tun sit1 '"\(.info_kind) \(.info_data.remote) \(.info_data.ttl)"')" "sit 192.0.2.3 64" "sit1"
expect_eq "$(tun map1 '"\(.info_kind) \(.info_data.proto) \(.info_data.remote)"')" "ip6tnl ipip fd00::2" "map1"
expect_eq "$(tun vti1 '"\(.info_kind) \(.info_data.remote)"')" "vti 192.0.2.4" "vti1"
# ttl without df is refused before anything is sent.
wait_until 30 eval '[ "$(status xtap1 | jq -r .up)" = false ]' || fail "xtap1 up"
ip link show tap1 2>/dev/null && fail "tap1 was created"
call network.interface.xgre1 down >/dev/null
wait_until 30 eval '! ip link show gre1' || fail "gre1 stays after down"
EOF2
