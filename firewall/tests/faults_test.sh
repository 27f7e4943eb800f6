#!/bin/sh
# Failures are reported and lose nothing: a commit the kernel refuses, a
# state file that cannot be written, a reload whose rules fail, zone names
# too long for their chains, values that are not what they claim, a read-only
# print, and a lock that script includes do not inherit.
. "$QV_SRC/firewall/tests/common.sh"
sandbox_run <<'T'
bus "$ROUTER_DUMP"
shipped=$(cat /etc/config/firewall)
# The kernel refuses TCPMSS outside the forwarding path: the commit fails.
bad_rule='
config rule
	option name Bad
	option src wan
	option proto tcp
	option target ACCEPT
	option extra "-j TCPMSS --clamp-mss-to-pmtu"'

config "$shipped$bad_rule"
out=$(fwc start 2>&1); rc=$?
check commit-fail-status 1 "$rc"
has commit-fail "$out" "Error: start failed"
# Nothing of the family is left behind, and no run state claims it.
lacks commit-fail-v4 "$(save4)" '^-A'
check commit-fail-state no "$([ -e /var/run/fwc.state ] && echo yes || echo no)"
fwc flush >/dev/null 2>&1

# A reload whose new rules fail keeps the rules that were there.
config "$shipped"
fwc start >/dev/null 2>&1
before=$(save4)
config "$shipped$bad_rule"
out=$(fwc reload 2>&1); rc=$?
check reload-fail-status 1 "$rc"
check reload-fail-kept "$before" "$(save4)"
config "$shipped"
fwc reload >/dev/null 2>&1
check reload-after-fail "$before" "$(save4)"

# When only the filter table fails, the NAT chains a new zone got in the nat
# table go again: the old run state, which stays, does not list them.
config "$shipped
config zone
	option name dmz
	option network dmz
	option masq 1$bad_rule"
out=$(fwc reload 2>&1); rc=$?
check partial-reload-status 1 "$rc"
lacks partial-reload-new-zone "$(save4)" zone_dmz
check partial-reload-kept "$before" "$(save4)"
config "$shipped"
fwc reload >/dev/null 2>&1

# A reload that no longer builds IPv6 opens the family again instead of
# leaving its DROP policies without rules.
printf '%s\n' "$shipped" | sed 's/^#\toption disable_ipv6\t1/\toption disable_ipv6\t1/' > /etc/config/firewall
out=$(fwc reload 2>&1); rc=$?
check ipv6-off-status 0 "$rc"
check ipv6-off ":INPUT ACCEPT
:FORWARD ACCEPT
:OUTPUT ACCEPT" "$(save6 | sed -n '/^\*filter/,/^COMMIT/p' | grep '^:[A-Z]')"
lacks ipv6-off-rules "$(save6)" '^-A'
lacks ipv6-off-chains "$(save6)" '^:[a-z]'
has ipv6-off-state "$(cat /var/run/fwc.state)" "	option __flags_v6 '0x0'"
# Bringing the family back in a reload that fails leaves it as it was.
config "$shipped$bad_rule"
out=$(fwc reload 2>&1); rc=$?
check ipv6-back-fail-status 1 "$rc"
lacks ipv6-back-fail-rules "$(save6)" '^-A'
lacks ipv6-back-fail-chains "$(save6)" '^:[a-z]'
config "$shipped"

# A state file that cannot be written fails the run.
fwc flush >/dev/null 2>&1
rm -f /var/run/fwc.state
mkdir -p /var/run/fwc.state/x
out=$(fwc start 2>&1); rc=$?
check state-fail-status 1 "$rc"
has state-fail "$out" "Warning: Cannot create state /var/run/fwc.state: Is a directory" "Error: start failed"
rm -rf /var/run/fwc.state
ls /var/run | grep -q 'fwc.state.' && check state-no-temp "" "$(ls /var/run)"
fwc flush >/dev/null 2>&1

# Zone names whose chain names would not fit are refused.
config "$shipped
config zone
	option name guestnetwork
	option network guest
config rule
	option src guestnetwork
	option proto tcp
	option target ACCEPT"
out=$(fwc start 2>&1)
has long-zone "$out" \
	"Warning: Section @zone[2] (guestnetwork) must not have a name longer than 11 characters" \
	"Warning: Section @rule[9] refers to not existing zone 'guestnetwork'"
lacks long-zone-chains "$(save4)" guestnetwork
fwc stop >/dev/null 2>&1
lacks long-zone-stop "$(save4)" '^:'.'*_'

# Words that are not booleans, and ports past 16 bits, are refused.
config "$shipped
config zone
	option name dmz
	option network dmz
	option masq maybe
config rule
	option name Big
	option src wan
	option proto tcp
	option dest_port 70000
	option target ACCEPT"
out=$(fwc start 2>&1)
has refused "$out" \
	"Warning: Option @zone[2].masq has invalid value 'maybe'" \
	"Warning: Section @zone[2] (dmz) has invalid options" \
	"Warning: Option @rule[9].dest_port has invalid value '70000'" \
	"Warning: Section @rule[9] (Big) skipped due to invalid options"
lacks no-wrap "$(save4)" 'dport 4464'
fwc flush >/dev/null 2>&1

# print writes no kernel setting.
config "$shipped
config defaults
	option tcp_ecn 1
	option input ACCEPT
	option output ACCEPT
	option forward REJECT"
ecn=$(cat /proc/sys/net/ipv4/tcp_ecn)
fwc print >/dev/null 2>&1
check print-ecn "$ecn" "$(cat /proc/sys/net/ipv4/tcp_ecn)"
fwc start >/dev/null 2>&1
check start-ecn 1 "$(cat /proc/sys/net/ipv4/tcp_ecn)"
fwc flush >/dev/null 2>&1

# A script include that leaves a process behind does not hold the lock.
printf 'sleep 300 &\n' > /etc/firewall.user
config "$shipped"
fwc start >/dev/null 2>&1
timeout 20 fwc reload >/dev/null 2>&1; rc=$?
check lock-not-inherited 0 "$rc"
T
