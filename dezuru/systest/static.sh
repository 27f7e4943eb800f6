# Static interfaces on veth devices: kernel state, device settings, the status record, dump and every method's status.
. "$QV_SRC/dezuru/systest/common.sh"
sandbox_run <<'EOF2'
# Command line: an unknown option prints the usage and exits with 1; no bus, exit 1.
/sbin/dezuru -x 2>/tmp/usage
expect_eq "$?" 1 "unknown option"
expect_eq "$(sed -n '1p;5p;10,11p' /tmp/usage | tr '\t' '~')" "Usage: /sbin/dezuru [options]
 -p <path>:~~Path to dezuru addons (default: /lib/dezuru)
 -S:~~~Use stderr instead of syslog for log messages
~~~(default: /sbin/hotplug-call)" "usage text"
/sbin/dezuru -S 2>/tmp/nobus
expect_eq "$?" 1 "without a bus"
expect_eq "$(cat /tmp/nobus)" "Failed to connect to hub" "no bus message"
start_hubd
install_recorder
veth lan0
veth wan0
veth set0
veth bad0
veth cl0
veth ref0
# A member of a bridge that another program made.
ip link add br9 type bridge
veth m9
ip link set m9 master br9
# A device whose name is the first 15 characters of a longer one.
veth averylongname12 longpeer
write_network <<'N'
config interface 'lan'
	option ifname 'lan0'
	option proto 'static'
	option ipaddr '192.168.1.1'
	option netmask '255.255.255.0'
	option ip6addr 'fd00:1::1/64'
	option gateway '192.168.1.254'
	option dns '192.168.1.53 fd00:1::53'
	option dns_search 'lan.example'

config route
	option interface 'lan'
	option target '10.10.0.0/16'
	option gateway '192.168.1.2'
	option metric '7'

config route
	option interface 'lan'
	option target '10.20.0.0'
	option netmask '255.255.0.0'
	option type 'blackhole'

config neighbor
	option interface 'lan'
	option ipaddr '192.168.1.5'
	option mac '02:00:00:00:00:05'

config interface 'wan'
	option ifname 'wan0'
	option proto 'static'
	option ipaddr '10.0.0.2/30 10.0.1.2/24'
	option ip6addr 'ff02::1'

config interface 'nodev'
	option proto 'none'

config interface 'badproto'
	option proto 'nosuchproto'

config interface 'long'
	option ifname 'averylongname123'
	option proto 'static'
	option ipaddr '10.9.9.9/24'

config interface 'set'
	option ifname 'set0'
	option proto 'static'
	option ipaddr '10.3.0.1/24'

config device
	option name 'set0'
	option mtu '1400'
	option mtu6 '1300'
	option txqueuelen '500'
	option macaddr '02:11:22:33:44:55'
	option promisc '1'
	option rpfilter 'strict'
	option acceptlocal '1'
	option sendredirects '0'
	option igmpversion '2'
	option mldversion '1'
	option dadtransmits '3'
	option neighreachabletime '20000'
	option neighgcstaletime '90'
	option neighlocktime '150'
	option multicast '0'

config interface 'bad'
	option ifname 'bad0'
	option proto 'static'
	option ipaddr '10.4.0.1/24'
	option mtu '67'
	option rpfilter '3'

config interface 'ref'
	option ifname 'ref0'
	option proto 'static'
	option ipaddr '10.6.0.1/24'

config device
	option name 'ref0'
	option mtu '70000'
	option macaddr '01:00:5e:00:00:01'

config interface 'mem'
	option ifname 'm9'
	option proto 'static'
	option ipaddr '10.7.0.1/24'

config interface 'cl'
	option ifname 'cl0'
	option proto 'static'
	option ipaddr '10.5.0.1/24 10.5.9.9/32'
	option force_link '0'

config route
	option interface 'nosuchiface'
	option target '10.77.0.0/16'
	option gateway '10.5.0.2'
N
start_dezuru
wait_until 5 is_up lan || fail "lan not up: $(status lan)"
wait_until 5 is_up set || fail "set not up"

# Kernel state of lan: addresses, routes and the neighbour.
expect_eq "$(addrs lan0)" "192.168.1.1/24 fd00:1::1/64" "lan addresses"
expect_eq "$(ip -j route show default | jq -r '.[0] | "\(.gateway) \(.dev)"')" "192.168.1.254 lan0" "default route"
expect_eq "$(ip -j route show 10.10.0.0/16 | jq -r '.[0] | "\(.gateway) \(.dev) \(.metric) \(.protocol)"')" "192.168.1.2 lan0 7 static" "section route"
expect_eq "$(ip -j route show type blackhole | jq -r '.[0] | "\(.dst) \(.dev // "none")"')" "10.20.0.0/16 none" "blackhole route without device"
expect_eq "$(ip -j neigh show dev lan0 | jq -r '.[] | select(.dst=="192.168.1.5") | "\(.lladdr) \(.state[0])"')" "02:00:00:00:00:05 PERMANENT" "neighbour"

# The status record of lan, field by field and in order.
s=$(status lan)
expect_eq "$(echo "$s" | jq -c 'keys_unsorted')" '["up","pending","available","autostart","dynamic","uptime","l3_device","proto","device","updated","metric","dns_metric","delegation","ipv4-address","ipv6-address","ipv6-prefix","ipv6-prefix-assignment","route","dns-server","dns-search","neighbors","inactive","data"]' "status fields"
expect_eq "$(echo "$s" | jq -c '[.up,.pending,.available,.autostart,.dynamic,.l3_device,.proto,.device,.metric,.dns_metric,.delegation]')" '[true,false,true,true,false,"lan0","static","lan0",0,0,true]' "status values"
expect_eq "$(echo "$s" | jq -c '.["ipv4-address"]')" '[{"address":"192.168.1.1","mask":24}]' "ipv4-address"
expect_eq "$(echo "$s" | jq -c '.["ipv6-address"]')" '[{"address":"fd00:1::1","mask":64}]' "ipv6-address"
expect_eq "$(echo "$s" | jq -c '[.route[] | "\(.target)/\(.mask) \(.nexthop) \(.metric // "-") \(.type // "-")"] | sort')" '["0.0.0.0/0 192.168.1.254 - -","10.10.0.0/16 192.168.1.2 7 -","10.20.0.0/16 0.0.0.0 - 6"]' "routes"
expect_eq "$(echo "$s" | jq -c '[.["dns-server"], .["dns-search"], .neighbors]')" '[["192.168.1.53","fd00:1::53"],["lan.example"],[{"mac":"02:00:00:00:00:05","address":"192.168.1.5"}]]' "dns and neighbours"
expect_eq "$(echo "$s" | jq -c '.inactive')" '{"ipv4-address":[],"ipv6-address":[],"route":[],"dns-server":[],"dns-search":[],"neighbors":[]}' "inactive"
expect_eq "$(echo "$s" | jq -r '.uptime | type')" number "uptime"

# Errors: a multicast IPv6 address, an unknown protocol, a name too long for the kernel.
wait_until 5 sh -c "hub -S call network.interface.wan status | grep -q INVALID_ADDRESS" || fail "wan error: $(status wan)"
expect_eq "$(status wan | jq -c '[.up, .errors]')" '[false,[{"subsystem":"proto","code":"INVALID_ADDRESS","data":["ff02::1"]}]]' "wan failed"
expect_eq "$(status badproto | jq -c '[.proto, .errors]')" '["none",[{"subsystem":"proto","code":"INVALID_PROTO"}]]' "badproto"
expect_eq "$(status nodev | jq -c '[.up, .proto, has("device")]')" '[true,"none",false]' "interface without device"
expect_eq "$(status long | jq -c '[.up, has("device"), .errors[0].code]')" '[false,false,"NO_DEVICE"]' "long name refused"
expect_eq "$(addrs averylongname12)" "" "the 15-character device is left alone"
grep -q "Device name 'averylongname123' is longer than 15 characters" /tmp/dezuru.log || fail "no message for the long name"
# The down record.
expect_eq "$(status wan | jq -c 'keys_unsorted')" '["up","pending","available","autostart","dynamic","proto","device","data","errors"]' "down status fields"

# Device settings: the kernel and the device status record.
link=$(ip -j link show set0)
expect_eq "$(echo "$link" | jq -r '.[0] | "\(.mtu) \(.txqlen) \(.address) \(.flags | index("PROMISC") != null) \(.flags | index("MULTICAST") != null)"')" "1400 500 02:11:22:33:44:55 true false" "link settings"
for kv in ipv4/conf/set0/rp_filter=1 ipv4/conf/set0/accept_local=1 ipv4/conf/set0/send_redirects=0 \
	ipv4/conf/set0/force_igmp_version=2 ipv6/conf/set0/force_mld_version=1 ipv6/conf/set0/dad_transmits=3 \
	ipv6/conf/set0/mtu=1300 ipv4/neigh/set0/base_reachable_time_ms=20000 ipv6/neigh/set0/base_reachable_time_ms=20000 \
	ipv4/neigh/set0/gc_stale_time=90 ipv6/neigh/set0/gc_stale_time=90 ipv4/neigh/set0/locktime=150; do
	expect_eq "$(cat /proc/sys/net/${kv%=*})" "${kv#*=}" "$kv"
done
d=$(call network.device status '{"name":"set0"}')
expect_eq "$(echo "$d" | jq -c '[.external,.present,.type,.up,.carrier,.mtu,.mtu6,.macaddr,.txqueuelen,.promisc,.rpfilter,.acceptlocal,.igmpversion,.mldversion,.neigh4reachabletime,.neigh6reachabletime,.neigh4gcstaletime,.neigh6gcstaletime,.neigh4locktime,.dadtransmits,.multicast,.sendredirects]')" \
	'[false,true,"Network device",true,true,1400,1300,"02:11:22:33:44:55",500,true,1,true,2,1,20000,20000,90,90,150,3,false,false]' "device status"
expect_eq "$(echo "$d" | jq -r '.statistics | has("rx_bytes") and has("tx_carrier_errors")')" true "statistics"
# Out-of-range values leave the kernel as it was.
expect_eq "$(ip -j link show bad0 | jq -r '.[0].mtu')" 1500 "mtu 67 ignored"
expect_eq "$(cat /proc/sys/net/ipv4/conf/bad0/rp_filter)" "$(cat /proc/sys/net/ipv4/conf/default/rp_filter)" "rpfilter 3 ignored"
grep -q "Failed to resolve rpfilter: 3" /tmp/dezuru.log || fail "no rpfilter message"

# Settings the kernel refuses are logged, then neither reported nor restored.
wait_until 5 is_up ref || fail "ref not up"
grep -q "Device 'ref0': the kernel refused setting mtu macaddr" /tmp/dezuru.log || fail "refused settings not logged"
expect_eq "$(call network.device status '{"name":"ref0"}' | jq -c '[has("mtu"), has("macaddr"), .up]')" '[false,false,true]' "refused settings not reported"
expect_eq "$(ip -j link show ref0 | jq -r '.[0].mtu')" 1500 "mtu unchanged"

# The device taken out of the bridge that held it.
wait_until 5 is_up mem || fail "mem not up"
expect_eq "$(ip -j link show m9 | jq -r '.[0].master // "none"')" none "taken out of the bridge"

# Down and up.
expect_eq "$(st network.interface.set down)" 0 "down"
wait_until 5 is_down set || fail "set not down"
expect_eq "$(addrs set0)" "" "addresses removed"
expect_eq "$(ip -j link show set0 | jq -r '.[0].mtu')" 1500 "saved mtu restored"
expect_eq "$(status set | jq -r .autostart)" false "down clears autostart"
expect_eq "$(st network.interface up '{"interface":"set"}')" 0 "up"
wait_until 5 is_up set || fail "set not back up"
expect_eq "$(addrs set0)" "10.3.0.1/24" "addresses back"

# Carrier loss with force_link 0 takes the interface down and back up.
wait_until 5 is_up cl || fail "cl not up"
ip link set cl0-p down
wait_until 5 is_down cl || fail "cl still up without carrier"
expect_eq "$(addrs cl0)" "" "no addresses without carrier"
ip link set cl0-p up
wait_until 5 is_up cl || fail "cl not up again"
expect_eq "$(addrs cl0)" "10.5.0.1/24 10.5.9.9/32" "addresses after carrier"
expect_eq "$(ip -j addr show dev cl0 | jq -r '[.[0].addr_info[] | select(.local=="10.5.9.9" or .local=="10.5.0.1") | .broadcast] | join(" ")')" "10.5.0.255 255.255.255.255" "broadcast of a /24 and of a /32"
expect_eq "$(ip -j route show 10.77.0.0/16)" "[]" "a route of an interface that does not exist is dropped"

# Every method's status.
while read -r obj method args want; do
	[ "$args" = "-" ] && args='{}'
	expect_eq "$(st "$obj" "$method" "$args")" "$want" "$obj $method $args"
done <<'T'
network.interface status - 2
network.interface status {"interface":"nope"} 4
network.interface up {"interface":"nope"} 4
network.interface.lan renew - 0
network.interface.lan prepare - 0
network.interface.lan add_device - 2
network.interface.lan remove_device - 2
network.interface.lan remove_device {"name":"nosuchdev"} 4
network.interface.lan notify_proto - 8
network.interface.lan set_data {"k":"v"} 0
network.interface dump - 0
network.device status {"name":"nosuchdev"} 2
network.device status - 0
network.device set_state - 2
network.device set_state {"name":"nosuchdev"} 4
network.device set_alias - 2
network.device set_alias {"alias":["x",1]} 2
network add_host_route - 2
network add_host_route {"target":"300.1.1.1"} 2
network add_host_route {"target":"fd00:1::77","v6":true} 0
network add_dynamic - 2
network.wireless up {"device":"radio0"} 4
network.wireless status - 0
T
expect_eq "$(status lan | jq -c '.data')" '{"k":"v"}' "set_data stored"
expect_eq "$(call network add_host_route '{"target":"192.168.1.77"}')" '{"interface":"lan"}' "host route inside lan"
expect_eq "$(call network add_host_route '{"target":"10.10.3.4"}')" '{"interface":"lan"}' "host route via a route"
expect_eq "$(ip -j route show 10.10.3.4 | jq -r '.[0].gateway')" 192.168.1.2 "host route installed"
expect_eq "$(call network get_proto_handlers | jq -c '.static | [.immediate, .force_link_default, .no_device, .validate.ipaddr, .validate.ip6deprecated]')" '[true,true,false,"ip4addr","bool"]' "get_proto_handlers"
expect_eq "$(st network.interface.nodev remove)" 0 "remove"
expect_eq "$(st network.interface.nodev remove)" 2 "second remove"
wait_until 5 sh -c '! hub call network.interface.nodev status' || fail "nodev not removed"

# dump: every interface in name order.
expect_eq "$(call network.interface dump | jq -c '[.interface[].interface]')" '["bad","badproto","cl","lan","long","mem","ref","set","wan"]' "dump"
# A dump above the bus's message size limit is refused with an error and a log line, never cut short.
big=$(head -c 300000 /dev/zero | tr '\0' a)
for i in lan set cl bad; do
	printf '{"blob":"%s"}' "$big" >/tmp/blob.json
	hub call network.interface.$i set_data - </tmp/blob.json >/dev/null || fail "set_data of a large value on $i"
done
expect_eq "$(st network.interface dump)" 9 "dump above the limit"
grep -q "Reply to dump is [0-9]* bytes, above the bus limit" /tmp/dezuru.log || fail "no log line for the refused dump"
expect_eq "$(status lan | jq -r '.data.blob | length')" 300000 "status of one interface still fits"
EOF2
