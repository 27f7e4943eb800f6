#!/bin/sh
# The shipped configuration on a router with lan on br-lan and wan, wan6 on
# eth1: the full rule set of each family against its reviewed save, the
# run-state file, and the lookups the hotplug hook uses.
. "$QV_SRC/firewall/tests/common.sh"
sandbox_run <<'T'
bus "$ROUTER_DUMP"
out=$(fwc start 2>&1); rc=$?
check start-status 0 "$rc"
# The helpers attached to lan depend on the kernel's conntrack modules.
check v4 "$(cat /scratch/golden/shipped.v4)" "$(save4 | grep -v '^-A zone_lan_helper')"
check v6 "$(cat /scratch/golden/shipped.v6)" "$(save6 | grep -v '^-A zone_lan_helper')"
has messages "$out" " * Populating IPv4 filter table" "   * Rule 'Allow-DHCP-Renew'" " * Running script '/etc/firewall.user'"
st=$(cat /var/run/fwc.state)
has state "$st" "	option __flags_v4 '0x18001f'" "	option __flags_v6 '0x18002f'" \
	"	list device 'br-lan@lan'" "	list device 'eth1@wan'" "	list device 'eth1@wan6'"
# lookup ARGS...: "output:status" of fwc ARGS.
lookup() {
	o=$(fwc "$@" 2>/dev/null)
	echo "$o:$?"
}
check network-wan6 "wan:0" "$(lookup network wan6)"
check device "lan:0" "$(lookup device br-lan)"
check zone-lan "br-lan:0" "$(lookup zone lan)"
check zone-wan "eth1
eth1:0" "$(lookup zone wan)"
check zone-other ":1" "$(lookup zone lan eth1)"
check network-none ":1" "$(lookup network guest)"
# print builds the same IPv4 rules as command lines, and changes nothing.
before=$(save4)
p=$(fwc print); rc=$?
check print-status 0 "$rc"
has print "$p" "iptables -t filter -P FORWARD DROP" \
	"iptables -t filter -A zone_wan_input -p udp -m udp --dport 68 -m comment --comment \"!fwc: Allow-DHCP-Renew\" -j ACCEPT"
lacks print-family "$p" "^ip6tables"
check print-unchanged "$before" "$(save4)"
T
