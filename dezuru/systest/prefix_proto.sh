# Prefixes delegated by a script handler through notify_proto: downstream assignments with addresses, routes, rules and the upstream IPv6 MTU; a new delegation replacing the old, "keep" adding to it, a bad entry ending the list; delegate, assignment options and new interfaces on reload.
. "$QV_SRC/dezuru/systest/common.sh"
export DEZURU_FIXTURES="$QV_SRC/dezuru/systest/fixtures"
sandbox_run <<'EOF2'
cp /scratch/fixtures/tpd.sh /lib/dezuru/proto/
start_hubd
veth wan0
veth lan0
veth lan1
veth lan2
ip link set wan0 mtu 1400
echo "fd42:1::/48 7200 3600" >/tmp/pd.wan
base() {
	write_network <<N
config interface 'wan'
	option ifname 'wan0'
	option proto 'tpd'
	option addr6 'fd00:ff::2'
	option delegate '${DELEGATE:-1}'

config interface 'lan'
	option ifname 'lan0'
	option proto 'static'
	option ip6assign '${LANASSIGN:-60}'

config interface 'lan2'
	option ifname 'lan1'
	option proto 'static'
	option ip6assign '64'
	option ip6hint '5'

config device
	option name 'lan1'
	option mtu6 '1300'
N
	[ -z "${LAN3:-}" ] || printf "\nconfig interface 'lan3'\n\toption ifname 'lan2'\n\toption proto 'static'\n\toption ip6assign '64'\n" >>/etc/config/network
}
base
start_dezuru
for i in wan lan lan2; do wait_until 10 is_up $i || fail "$i not up"; done

v6addrs() {
	ip -6 -j addr show dev "$1" scope global | jq -r '[.[0].addr_info[] | select(.local) | "\(.local)/\(.prefixlen)\(if .preferred_life_time == 0 then "-dep" else "" end)"] | sort | join(" ")'
}
v6routes() {
	ip -6 -j route show dev "$1" | jq -r '[.[] | select(.dst | startswith("fd42")) | .dst] | sort | join(" ")'
}
mtu6() { cat "/proc/sys/net/ipv6/conf/$1/mtu"; }
assigned() { status "$1" | jq -r '[."ipv6-prefix-assignment"[] | "\(.address)/\(.mask)"] | join(" ")'; }
reload() {
	expect_eq "$(st network reload)" 0 "reload"
}

# lan2 takes its hint, lan the first free /60 after it.
wait_until 10 eval '[ "$(v6addrs lan0)" = "fd42:1:0:10::1/60" ]' || fail "lan addresses: $(v6addrs lan0)"
wait_until 10 eval '[ "$(v6addrs lan1)" = "fd42:1:0:5::1/64" ]' || fail "lan2 addresses: $(v6addrs lan1)"
expect_eq "$(ip -6 -j addr show dev lan0 | jq -c '[.[0].addr_info[] | select(.local == "fd42:1:0:10::1") | .preferred_life_time <= 3600 and .valid_life_time > 7000 and .noprefixroute]')" "[true]" "lifetimes from the delegation"
expect_eq "$(v6routes lan0) $(v6routes lan1)" "fd42:1:0:10::/64 fd42:1:0:5::/64" "subnet routes"
expect_eq "$(ip -6 -j route show type unreachable | jq -r '[.[] | "\(.dst) \(.metric)"] | join(",")')" "fd42:1::/48 2147483647" "unreachable route of the prefix"
expect_eq "$(ip -6 -j rule | jq -r '[.[] | select(.src == "fd42:1:0:10::") | "\(.priority) \(.iif) \(.action)"] | join(",")')" \
	"4200000000 lan0 unreachable" "source rule of the lan subnet"
expect_eq "$(status wan | jq -r '[."ipv6-prefix"[] | "\(.address)/\(.mask) \(.class) \(.assigned | keys | join("+"))"] | join(",")')" \
	"fd42:1::/48 wan lan+lan2" "prefix status of wan"
# The upstream IPv6 MTU reaches lan0; lan1 keeps its own mtu6.
expect_eq "$(mtu6 lan0) $(mtu6 lan1)" "1400 1300" "IPv6 MTUs"

# A new delegation replaces the old one: the old subnet is left deprecated,
# its route and unreachable route go.
echo "fd42:2::/48 7200 3600" >/tmp/pd.wan
expect_eq "$(st network.interface.wan renew)" 0 "renew"
wait_until 10 eval '[ "$(v6addrs lan0)" = "fd42:1:0:10::1/60-dep fd42:2:0:10::1/60" ]' || fail "lan after the new delegation: $(v6addrs lan0)"
expect_eq "$(v6routes lan0)" "fd42:2:0:10::/64" "lan route after the new delegation"
expect_eq "$(ip -6 -j route show type unreachable | jq -r '[.[] | .dst] | join(",")')" "fd42:2::/48" "unreachable route after the new delegation"
expect_eq "$(assigned lan)" "fd42:2:0:10::/60" "assignment status of lan"

# A new interface asking for a subnet on reload gets one at once.
LAN3=1 base
reload
wait_until 10 is_up lan3 || fail "lan3 not up"
wait_until 10 eval '[ "$(v6addrs lan2)" = "fd42:2::1/64" ]' || fail "lan3 address: $(v6addrs lan2)"
expect_eq "$(assigned lan)" "fd42:2:0:10::/60" "lan keeps its subnet"

# delegate off: every assignment withdrawn, the prefix stays on wan.
LAN3=1 DELEGATE=0 base
reload
wait_until 10 eval '[ -z "$(v6routes lan0)$(v6routes lan1)" ]' || fail "routes after delegate off: $(v6routes lan0) $(v6routes lan1)"
expect_eq "$(v6addrs lan1)" "fd42:1:0:5::1/64-dep fd42:2:0:5::1/64-dep" "lan2 addresses after delegate off"
expect_eq "$(assigned lan)" "" "no assignment with delegate off"
expect_eq "$(status wan | jq -r '[."ipv6-prefix"[] | .address] | join(",")')" "fd42:2::" "the prefix stays with wan"
is_up wan || fail "wan restarted by delegate"

# delegate back on with a longer lan assignment: lan takes the first /62,
# lan3 the /64 after it.
LANASSIGN=62 LAN3=1 base
reload
wait_until 10 eval '[ "$(assigned lan) $(assigned lan2) $(assigned lan3)" = "fd42:2::/62 fd42:2:0:5::/64 fd42:2:0:4::/64" ]' || fail "assignments after reload: $(assigned lan) $(assigned lan2) $(assigned lan3)"
wait_until 10 eval '[ "$(v6routes lan0) $(v6routes lan1) $(v6routes lan2)" = "fd42:2::/64 fd42:2:0:5::/64 fd42:2:0:4::/64" ]' || fail "routes after reload: $(v6routes lan0) $(v6routes lan1) $(v6routes lan2)"
expect_eq "$(v6addrs lan2)" "fd42:2:0:4::1/64 fd42:2::1/64-dep" "lan3 addresses"

# An update with "keep" adds its prefix to those held.
echo "fd42:3::/48" >/tmp/pd.wan
touch /tmp/pd-keep.wan
expect_eq "$(st network.interface.wan renew)" 0 "renew with keep"
wait_until 10 eval '[ "$(status wan | jq -r "[.\"ipv6-prefix\"[] | .address] | sort | join(\",\")")" = "fd42:2::,fd42:3::" ]' || fail "prefixes after keep: $(status wan)"
wait_until 10 eval '[ "$(assigned lan3)" = "fd42:3:0:4::/64 fd42:2:0:4::/64" ]' || fail "lan3 after keep: $(assigned lan3)"

# A prefix that does not parse ends the list: the one before it stays.
rm /tmp/pd-keep.wan
printf 'fd42:4::/48\nfd42:9::/70\nfd42:5::/48\n' >/tmp/pd.wan
expect_eq "$(st network.interface.wan renew)" 0 "renew with a bad prefix"
wait_until 10 eval '[ "$(status wan | jq -r "[.\"ipv6-prefix\"[] | .address] | join(\",\")")" = "fd42:4::" ]' || fail "prefixes after a bad one: $(status wan)"
grep -q "Interface 'wan': invalid ip6prefix entry" /tmp/dezuru.log || fail "no message for the bad prefix"
EOF2
