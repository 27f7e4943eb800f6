# Delegated prefixes: a static protocol's ip6prefix and the ULA prefix divided among downstream interfaces, with addresses, routes, rules and status.
. "$QV_SRC/dezuru/systest/common.sh"
sandbox_run <<'EOF2'
start_hubd
veth wan0
veth lan0
veth gst0
write_network <<'N'
config globals 'globals'
	option ula_prefix 'fd55:1:2::/48'

config interface 'wan'
	option ifname 'wan0'
	option proto 'static'
	option ip6addr 'fd00:ff::2/64'
	list ip6prefix 'fd99:1::/48,3600,7200'
	list ip6prefix 'fd98::/32'
	option ip6table '300'

config interface 'lan'
	option ifname 'lan0'
	option proto 'static'
	option ip6assign '60'
	option ip6hint '20'

config interface 'guest'
	option ifname 'gst0'
	option proto 'static'
	option ip6assign '64'
	option ip6class 'local'
	option ip6ifaceid '::42'
N
start_dezuru
wait_until 5 is_up wan || fail "wan not up"
wait_until 5 is_up lan || fail "lan not up"
wait_until 5 is_up guest || fail "guest not up"

v6addrs() {
	ip -6 -j addr show dev "$1" scope global | jq -r '[.[0].addr_info[] | select(.local) | "\(.local)/\(.prefixlen)"] | sort | join(" ")'
}
# lan takes its hint (subnet 0x20) of both prefixes; guest only the ULA.
wait_until 5 eval '[ "$(v6addrs lan0)" = "fd55:1:2:20::1/60 fd99:1:0:20::1/60" ]' || fail "lan addresses: $(v6addrs lan0)"
wait_until 5 eval '[ "$(v6addrs gst0)" = "fd55:1:2::42/64" ]' || fail "guest addresses: $(v6addrs gst0)"
# Lifetimes of the delegated prefix; no kernel prefix route for them.
expect_eq "$(ip -6 -j addr show dev lan0 | jq -c '[.[0].addr_info[] | select(.local == "fd99:1:0:20::1") | .preferred_life_time <= 3600 and .valid_life_time <= 7200 and .valid_life_time > 7000 and .noprefixroute]')" "[true]" "lifetimes"
expect_eq "$(ip -6 -j route show dev lan0 | jq -r '[.[] | select(.dst | startswith("fd")) | .dst] | sort | join(" ")')" \
	"fd55:1:2:20::/64 fd99:1:0:20::/64" "routes of lan"
expect_eq "$(ip -6 -j route show type unreachable | jq -r '[.[] | "\(.dst) \(.metric)"] | sort | join(",")')" \
	"fd55:1:2::/48 2147483647,fd99:1::/48 2147483647" "unreachable routes of the prefixes"
# Source rules of the delegated subnet on lan.
expect_eq "$(ip -6 -j rule | jq -r '[.[] | select(.src == "fd99:1:0:20::") | "\(.priority) \(.iif) \(.table // .action)"] | sort | join(",")')" \
	"4200000000 lan0 unreachable,90000 lan0 300" "rules of the lan subnet"
# The /32 is refused with a message, never divided.
grep -q "Prefix fd98::/32 is shorter than /33 and cannot be divided, ignored" /tmp/dezuru.log || fail "no message for the /32"
expect_eq "$(status wan | jq -r '[."ipv6-prefix"[] | "\(.address)/\(.mask) \(.class) \(.assigned | keys | join("+"))"] | join(",")')" \
	"fd99:1::/48 wan lan" "prefix status of wan"
expect_eq "$(status lan | jq -r '[."ipv6-prefix-assignment"[] | "\(.address)/\(.mask) \(."local-address".address)"] | sort | join(",")')" \
	"fd55:1:2:20::/60 fd55:1:2:20::1,fd99:1:0:20::/60 fd99:1:0:20::1" "assignment status of lan"

# Down: the address is sent again deprecated, valid for at most two hours;
# the kernel drops it when the device itself goes down, and its removal
# notice shows the lifetimes it had by then. The route goes.
ip -o -6 monitor address dev lan0 >>/tmp/amon 2>&1 &
i=0
until grep -q fd77::1 /tmp/amon; do
	[ $i -lt 100 ] || fail "ip monitor saw nothing"
	ip addr add fd77::1/128 dev lan0 2>/dev/null
	usleep 50000
	ip addr del fd77::1/128 dev lan0 2>/dev/null
	i=$((i + 1))
done
call network.interface.lan down >/dev/null
wait_until 5 is_down lan || fail "lan not down"
deprecated() {
	v=$(grep "fd99:1:0:20::1/60" /tmp/amon | grep "deprecated" | grep "preferred_lft 0sec" | sed -n 's/.*valid_lft \([0-9]*\)sec.*/\1/p' | tail -1)
	[ -n "$v" ] && [ "$v" -le 7200 ]
}
wait_until 5 deprecated || fail "no deprecated address: $(cat /tmp/amon)"
expect_eq "$(ip -6 -j route show dev lan0 | jq -r '[.[] | select(.dst | startswith("fd99"))] | length')" 0 "route of lan after down"
EOF2
