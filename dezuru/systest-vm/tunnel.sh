# In a guest with the tunnel modules: every tunnel mode, from `device` sections and from a handler's tunnel table, created while claimed with its endpoints, keys and options (checked in the kernel), refused parameters creating nothing, down deleting the link.
. "$QV_SRC/dezuru/systest/common.sh"
export DEZURU_FIXTURES="$QV_SRC/dezuru/systest/fixtures"
sandbox_run <<'EOF2'
cp /scratch/fixtures/ttun.sh /lib/dezuru/proto/
start_hubd
veth wan0
# ttun IFACE DEVICE TABLE: an interface whose handler makes the tunnel.
ttun() {
	printf "\nconfig interface '%s'\n\toption proto 'ttun'\n\toption tname '%s'\n\toption tunnel '%s'\n" "$1" "$2" "$3"
}
{
	cat <<'N'
config interface 'wan'
	option ifname 'wan0'
	option proto 'static'
	option ipaddr '192.0.2.1/24'
	option ip6addr 'fd00::1/64'

config device
	option name 'gre1'
	option type 'tunnel'
	option mode 'greip'
	option local '192.0.2.1'
	option remote '239.1.1.1'
	option link 'wan'

config device
	option name 'tap1'
	option type 'tunnel'
	option mode 'gretapip'
	option remote '192.0.2.9'
	option ttl '64'
	option df '0'

config interface 'xgre1'
	option ifname 'gre1'
	option proto 'static'
	option ipaddr '10.1.0.1/24'

config interface 'xtap1'
	option ifname 'tap1'
	option proto 'static'
	option ipaddr '10.2.0.1/24'
N
	ttun t_tap2 tap2 '{"mode":"gretapip","local":"192.0.2.1","remote":"192.0.2.9","df":false,"data":{"ikey":11,"okey":12,"icsum":true,"oseqno":true}}'
	ttun t_gre6 gre6 '{"mode":"greip6","local":"fd00::1","remote":"fd00::2","tos":"28","data":{"encaplimit":"4","ikey":5,"okey":6}}'
	ttun t_tap6 tap6 '{"mode":"gretapip6","local":"fd00::1","remote":"fd00::3","ttl":30,"data":{"ikey":7,"okey":7}}'
	ttun t_ipip ipip1 '{"mode":"ipip","local":"192.0.2.1","remote":"192.0.2.2","tos":"inherit"}'
	ttun t_sit1 sit1 '{"mode":"sit","local":"192.0.2.1","remote":"192.0.2.3","ttl":64,"data":{"prefix":"2001:db8::/32","relay-prefix":"0.0.0.0/0"}}'
	# 48 prefix bits and 32 of the IPv4 address are more than 64: the
	# kernel refuses the 6rd block and the tunnel goes again.
	ttun t_sit2 sit2 '{"mode":"sit","local":"192.0.2.1","remote":"192.0.2.5","data":{"prefix":"2001:db8::/48","relay-prefix":"0.0.0.0/0"}}'
	ttun t_map map1 '{"mode":"ipip6","local":"fd00::1","remote":"fd00::2","data":{"encaplimit":"5"}}'
	ttun t_vti vti1 '{"mode":"vtiip","local":"192.0.2.1","remote":"192.0.2.4","data":{"ikey":1,"okey":2}}'
	ttun t_vti6 vti6 '{"mode":"vtiip6","local":"fd00::1","remote":"fd00::4","data":{"ikey":3,"okey":4}}'
	ttun t_vx4 vx4 '{"mode":"vxlan","local":"192.0.2.1","remote":"192.0.2.6","data":{"id":42}}'
	ttun t_vx6 vx6 '{"mode":"vxlan6","local":"fd00::1","remote":"fd00::6","mtu":1400,"data":{"id":43,"port":8472,"txcsum":false}}'
	ttun t_vxbad vxbad '{"mode":"vxlan","remote":"192.0.2.7","data":{"id":16777215}}'
	ttun t_nomode nomode '{"remote":"192.0.2.8"}'
} >/tmp/network
write_network </tmp/network
: >/tmp/ttun.log
start_dezuru
ups() { call network.interface dump | jq -r '[.interface[] | select(.up) | .interface] | join(" ")'; }
want="t_gre6 t_ipip t_map t_sit1 t_tap2 t_tap6 t_vti t_vti6 t_vx4 t_vx6 wan xgre1"
wait_until 20 eval '[ "$(ups)" = "$want" ]' || fail "up: $(ups)"
wait_until 10 eval '[ "$(wc -l </tmp/ttun.log)" -eq 13 ]' || fail "answers: $(cat /tmp/ttun.log)"
# Refused tables answer 9 (the claim failed) and leave no link behind.
expect_eq "$(sort /tmp/ttun.log | grep -v ' 0$' | tr '\n' ' ')" "t_nomode 9 t_sit2 9 t_vxbad 9 " "refused tunnel tables"
for d in tap1 sit2 vxbad nomode; do
	! ip link show "$d" >/dev/null 2>&1 || fail "$d was created"
done

# tun DEVICE FIELDS: the kind and the fields ($l the link, $d its kind data).
tun() { ip -j -d link show "$1" | jq -r ".[0] as \$l | \$l.linkinfo.info_data as \$d | [\$l.linkinfo.info_kind, $2] | map(tostring) | join(\" \")"; }
while IFS=';' read -r dev fields want; do
	expect_eq "$(tun "$dev" "$fields")" "$want" "$dev in the kernel"
done <<'T'
gre1;$d.local, $d.remote, $d.ikey, $d.okey, $d.ttl, $d.pmtudisc, $l.link;gre 192.0.2.1 239.1.1.1 239.1.1.1 239.1.1.1 64 true wan0
tap2;$d.remote, $d.ikey, $d.okey, $d.icsum, $d.oseq, $d.pmtudisc;gretap 192.0.2.9 0.0.0.11 0.0.0.12 true true false
gre6;$d.remote, $d.encap_limit, $d.tclass, $d.ikey, $d.okey, $d.ttl;ip6gre fd00::2 4 0x28 0.0.0.5 0.0.0.6 64
tap6;$d.remote, $d.ttl, $d.ikey, $d.okey;ip6gretap fd00::3 30 0.0.0.7 0.0.0.7
ipip1;$d.remote, $d.tos;ipip 192.0.2.2 0x1
sit1;$d.remote, $d.ttl, $d.prefix, $d.prefixlen;sit 192.0.2.3 64 2001:db8:: 32
map1;$d.proto, $d.remote, $d.encap_limit;ip6tnl ipip6 fd00::2 5
vti1;$d.remote, $d.ikey, $d.okey;vti 192.0.2.4 0.0.0.1 0.0.0.2
vti6;$d.remote, $d.ikey, $d.okey;vti6 fd00::4 0.0.0.3 0.0.0.4
vx4;$d.id, $d.remote, $d.port;vxlan 42 192.0.2.6 4789
vx6;$l.mtu, $d.id, $d.remote6, $d.port, $d.udp_csum, $d.udp_zero_csum6_tx;vxlan 1400 43 fd00::6 8472 false true
T

# Down deletes the links, of a device section and of a handler.
call network.interface.xgre1 down >/dev/null
call network.interface.t_vti down >/dev/null
wait_until 10 eval '! ip link show gre1 && ! ip link show vti1' || fail "links stay after down"
EOF2
