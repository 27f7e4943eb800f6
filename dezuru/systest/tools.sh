# The interface tools (ifup, ifdown, ifstatus, devstatus), the netstate hook and network.sh against a live daemon.
. "$QV_SRC/dezuru/systest/common.sh"
sandbox_run <<'EOF'
start_hubd
veth lan0
veth wan0
write_network <<'N'
config interface 'lan'
	option ifname 'lan0'
	option proto 'static'
	option ipaddr '192.168.1.1 192.168.2.1/16'
	option netmask '255.255.255.0'
	option ip6addr 'fe80::5/64 fd00:1::1/64 2001:db8::1/64'
	option dns '192.168.1.53'
	option dns_search 'x$(id>/tmp/pwned)`id>/tmp/pwned`'

config route
	option interface 'lan'
	option target '0.0.0.0/0'
	option gateway '192.168.1.250'
	option table '100'

config interface 'wan'
	option ifname 'wan0'
	option proto 'static'
	option ipaddr '10.0.0.2/24'
	option gateway '10.0.0.1'
N
start_dezuru
wait_until 10 is_up lan || fail "lan not up"
wait_until 10 is_up wan || fail "wan not up"
ln -s /sbin/ifup /tmp/ifother

# Tools: output and status, one row per call.
while IFS='|' read -r cmd want_rc want_out; do
	out=$(eval "$cmd" 2>&1)
	rc=$?
	expect_eq "$rc" "$want_rc" "status of $cmd"
	case $out in
	$want_out) ;;
	*) fail "output of $cmd: '$out'" ;;
	esac
done <<'T'
/sbin/ifup nosuch|1|Interface nosuch not found
/sbin/ifdown nosuch|1|Interface nosuch not found
/sbin/ifup 'l*'|1|Interface l* not found
/tmp/ifother lan|1|Invalid command: /tmp/ifother
/sbin/ifstatus|1|Usage: /sbin/ifstatus <interface>
/sbin/ifstatus nosuch|1|Interface nosuch not found
/sbin/ifstatus lan|0|*"up": true*
/sbin/devstatus|1|Usage: /sbin/devstatus <device>
/sbin/devstatus lan0|0|*"up": true*
/sbin/devstatus nosuch|2|*
/sbin/ifdown wan|0|
T
is_down wan || fail "ifdown wan"
# The netstate hook wrote lan's run-time state at its ifup; ifdown leaves it.
wait_until 5 test "$(qconf -P /var/state get network.wan.up 2>/dev/null)" = 1 || fail "netstate up"
expect_eq "$(qconf -P /var/state get network.lan.ifname)" lan0 "netstate ifname"
expect_eq "$(qconf -P /var/state get network.wan.up)" 1 "netstate after ifdown"
/sbin/ifup -w wan
wait_until 10 is_up wan || fail "ifup wan"
/sbin/ifdown -a
wait_until 10 is_down lan || fail "ifdown -a lan"
wait_until 10 is_down wan || fail "ifdown -a wan"
/sbin/ifup -a -w
wait_until 10 is_up lan || fail "ifup -a lan"
wait_until 10 is_up wan || fail "ifup -a wan"

# network.sh: readers against the live daemon, one dump per snapshot.
. /lib/functions/network.sh
: >/tmp/dumps
hub() {
	[ "$*" != "call network.interface dump" ] || echo >>/tmp/dumps
	command hub "$@"
}
dumps() { wc -l </tmp/dumps | tr -d ' '; }
while IFS='|' read -r fn iface want; do
	unset V
	$fn V $iface
	expect_eq "${V-unset}" "$want" "$fn $iface"
done <<'T'
network_get_ipaddr|lan|192.168.2.1
network_get_subnet|lan|192.168.2.1/16
network_get_ipaddrs|lan|192.168.2.1 192.168.1.1
network_get_subnets|lan|192.168.2.1/16 192.168.1.1/24
network_get_subnet6|lan|2001:db8::1/64
network_get_gateway|lan|unset
network_get_gateway|wan|10.0.0.1
network_get_dnsserver|lan|192.168.1.53
network_get_dnssearch|lan|x$(id>/tmp/pwned)`id>/tmp/pwned`
network_get_device|lan|lan0
network_get_physdev|wan|wan0
network_get_protocol|wan|static
network_get_metric|wan|0
network_find_wan||wan
network_get_ipaddr|nosuch|unset
network_get_ipaddr|x'];id>/tmp/pwned;#|unset
T
expect_eq "$(dumps)" 1 "one dump for the snapshot"
network_is_up lan || fail "network_is_up lan"
network_get_ipaddr "V;id>/tmp/pwned" lan && fail "a bad variable name was accepted"
network_flush_cache
network_get_ipaddr V wan
expect_eq "$(dumps)" 2 "a new dump after the flush"
test ! -e /tmp/pwned || fail "interface data was executed"
EOF
