# Bridges: members in the kernel, the bridge settings, member changes without restart, an empty bridge, run-time members and a member that fails to join.
. "$QV_SRC/dezuru/systest/common.sh"
sandbox_run <<'EOF2'
start_hubd
for m in m1 m2 m3 m4; do veth $m; done
base() {
	write_network <<N
config interface 'lan'
	option type 'bridge'
	option ifname '${MEMBERS:-m1 m2}'
	option stp '${STP:-0}'
	option igmp_snooping '1'
	option query_interval '12500'
	option priority '4096'
	option proto 'static'
	option ipaddr '192.168.1.1/24'

config device
	option name 'br-e'
	option type 'bridge'
	option bridge_empty '1'
	option igmp_snooping '1'
	option multicast_querier '0'

config interface 'e'
	option ifname 'br-e'
	option proto 'static'
	option ipaddr '192.168.2.1/24'
N
}
base
start_dezuru
wait_until 5 is_up lan || fail "lan not up"
wait_until 5 is_up e || fail "empty bridge not up"

# ports BRIDGE: its ports, sorted.
ports() {
	ip -j link show master "$1" | jq -r '[.[].ifname] | sort | join(" ")'
}
brsys() {
	cat "/sys/class/net/$1/bridge/$2"
}
expect_eq "$(ports br-lan)" "m1 m2" "ports of br-lan"
expect_eq "$(ip -j -d link show br-lan | jq -r '.[0].linkinfo.info_kind')" "bridge" "kind of br-lan"
expect_eq "$(addrs br-lan)" "192.168.1.1/24" "address on the bridge"
for kv in stp_state=0 multicast_snooping=1 multicast_querier=1 priority=4096 forward_delay=200 \
	multicast_query_interval=12500 multicast_membership_interval=26000 \
	multicast_querier_interval=25500; do
	expect_eq "$(brsys br-lan "${kv%%=*}")" "${kv#*=}" "br-lan ${kv%%=*}"
done
# 31.25 s, which the kernel keeps in whole ticks.
case $(brsys br-lan multicast_startup_query_interval) in 3124|3125) ;; *) fail "startup query interval $(brsys br-lan multicast_startup_query_interval)";; esac
# Snooping with the querier turned off explicitly.
expect_eq "$(brsys br-e multicast_snooping) $(brsys br-e multicast_querier)" "1 0" "br-e snooping without querier"
expect_eq "$(ports br-e)" "" "br-e has no ports"
# Ports carry no IPv6 of their own unless configured.
expect_eq "$(cat /proc/sys/net/ipv6/conf/m1/disable_ipv6)" 1 "IPv6 off on a port"
expect_eq "$(call network.device status '{"name":"br-lan"}' | jq -c '."bridge-members"')" '["m1","m2"]' "bridge-members"

# A member change keeps the bridge; stp restarts it.
idx=$(ip -j link show br-lan | jq '.[0].ifindex')
MEMBERS='m1 m3' base
expect_eq "$(st network reload)" 0 "reload members"
wait_until 5 eval '[ "$(ports br-lan)" = "m1 m3" ]' || fail "members after reload: $(ports br-lan)"
expect_eq "$(ip -j link show br-lan | jq '.[0].ifindex')" "$idx" "bridge kept across a member change"
MEMBERS='m1 m3' STP=1 base
expect_eq "$(st network reload)" 0 "reload stp"
wait_until 5 eval '[ "$(brsys br-lan stp_state)" = 1 ]' || fail "stp not on"
wait_until 5 is_up lan || fail "lan not up after the stp change"
[ "$(ip -j link show br-lan | jq '.[0].ifindex')" != "$idx" ] || fail "stp change did not restart the bridge"
expect_eq "$(ports br-lan)" "m1 m3" "ports after the restart"

# A run-time member joins and leaves; a name that is no member is not found.
expect_eq "$(st network.interface.lan add_device '{"name":"m4"}')" 0 "add_device m4"
wait_until 5 eval '[ "$(ports br-lan)" = "m1 m3 m4" ]' || fail "m4 not a port: $(ports br-lan)"
expect_eq "$(st network.interface.lan remove_device '{"name":"m4"}')" 0 "remove_device m4"
wait_until 5 eval '[ "$(ports br-lan)" = "m1 m3" ]' || fail "m4 still a port"
expect_eq "$(st network.interface.lan remove_device '{"name":"m4"}')" 4 "remove_device of no member"

# A member that cannot join (a bridge cannot be a port of a bridge) is
# reported in the interface's errors and retried; once a device of that
# name can join, it does and the error goes.
MEMBERS='m1 m3 m5' STP=1 base
expect_eq "$(st network reload)" 0 "reload with m5"
ip link add m5 type bridge
member_error() {
	[ "$(status lan | jq -r '[.errors[]? | select(.code == "BRIDGE_MEMBER_FAILED") | .data[0]] | join(" ")')" = m5 ]
}
wait_until 5 member_error || fail "no error for m5: $(status lan | jq -c .errors)"
wait_until 5 eval '[ "$(grep -c "Bridge device m5 could not be added" /tmp/dezuru.log)" -ge 3 ]' || fail "m5 not retried"
expect_eq "$(ports br-lan)" "m1 m3" "the bridge works on without m5"
ip link del m5
veth m5
wait_until 5 eval '[ "$(ports br-lan)" = "m1 m3 m5" ]' || fail "m5 never joined: $(ports br-lan)"
wait_until 5 eval '! member_error' || fail "error for m5 stays after it joined"

# Down takes the kernel bridge away.
call network.interface.lan down >/dev/null
wait_until 5 eval '! ip link show br-lan' || fail "br-lan stays after down"
EOF2
