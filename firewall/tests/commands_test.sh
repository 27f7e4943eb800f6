#!/bin/sh
# start, stop, flush, reload and restart over real tables: rules of others
# survive, repeated commands refuse, a reload replaces what a start built,
# failures are reported, and print changes nothing.
. "$QV_SRC/firewall/tests/common.sh"
sandbox_run <<'T'
bus "$ROUTER_DUMP"
iptables-legacy -A INPUT -s 10.9.9.9 -j DROP
foreign='-A INPUT -s 10.9.9.9/32 -j DROP'

fwc start >/dev/null 2>&1
started=$(save4)
started6=$(save6)
state=$(cat /var/run/fwc.state)
has foreign-after-start "$started" "$foreign"

out=$(fwc start 2>&1); rc=$?
check start-twice-status 1 "$rc"
has start-twice "$out" \
	"Warning: The IPv4 firewall appears to be started already. If it is indeed empty, remove the /var/run/fwc.state file and retry." \
	"Warning: The IPv6 firewall appears to be started already. If it is indeed empty, remove the /var/run/fwc.state file and retry."
check start-twice-unchanged "$started" "$(save4)"

# An unchanged reload rebuilds the same rules and the same run state, and
# keeps what the administrator put into a custom rule chain.
iptables-legacy -A input_wan_rule -p tcp --dport 2222 -j ACCEPT
fwc reload >/dev/null 2>&1; rc=$?
check reload-status 0 "$rc"
has reload-kept "$(save4)" "-A input_wan_rule -p tcp -m tcp --dport 2222 -j ACCEPT"
check reload-rules "$started" "$(save4 | grep -v '^-A input_wan_rule')"
check reload-state "$state" "$(cat /var/run/fwc.state)"

out=$(fwc stop 2>&1); rc=$?
check stop-status 0 "$rc"
check stop-leaves-foreign "*raw
:PREROUTING ACCEPT
:OUTPUT ACCEPT
COMMIT
*mangle
:PREROUTING ACCEPT
:INPUT ACCEPT
:FORWARD ACCEPT
:OUTPUT ACCEPT
:POSTROUTING ACCEPT
COMMIT
*nat
:PREROUTING ACCEPT
:INPUT ACCEPT
:OUTPUT ACCEPT
:POSTROUTING ACCEPT
COMMIT
*filter
:INPUT ACCEPT
:FORWARD ACCEPT
:OUTPUT ACCEPT
$foreign
COMMIT" "$(save4)"
check stop-removes-state no "$([ -e /var/run/fwc.state ] && echo yes || echo no)"

out=$(fwc stop 2>&1); rc=$?
check stop-twice "1:Warning: The firewall appears to be stopped. Use the 'flush' command to forcefully purge all rules." "$rc:$out"

# reload without a run state is a start.
fwc reload >/dev/null 2>&1
check reload-is-start "$started" "$(save4)"
check reload-is-start6 "$started6" "$(save6)"

out=$(fwc flush 2>&1); rc=$?
check flush-status 0 "$rc"
lacks flush-purges "$(save4)" '^-A'
lacks flush-chains "$(save4)" '^:zone'
out=$(fwc flush 2>&1); rc=$?
check flush-after-flush 0 "$rc"

fwc restart >/dev/null 2>&1; rc=$?
check restart "0" "$rc"
has restart-rules "$(save4)" '-A INPUT -i eth1 -m comment --comment "!fwc" -j zone_wan_input'

# Two reloads at once take turns on the lock, whose file stays.
fwc reload >/tmp/r1 2>&1 & a=$!
fwc reload >/tmp/r2 2>&1 & b=$!
wait $a; ra=$?
wait $b; rb=$?
check concurrent "0 0 yes" "$ra $rb $([ -e /var/run/fwc.lock ] && echo yes)"
has concurrent-v4 "$(save4)" '-A INPUT -i eth1 -m comment --comment "!fwc" -j zone_wan_input'

# Usage: a missing or unknown command or argument, and -h.
usage='fwc [-4] [-6] [-q] print
fwc [-q] {start|stop|flush|reload|restart}
fwc [-q] network {net}
fwc [-q] device {dev}
fwc [-q] zone {zone} [dev]'
for args in "" "bogus" "network" "zone" "-h" "-x start"; do
	out=$(fwc $args 2>&1); rc=$?
	check "usage '$args'" "1:$usage" "$rc:$out"
done
out=$(fwc -q start 2>&1); rc=$?
check quiet "1:" "$rc:$out"

# gc deletes user chains left empty, and what jumps to them.
iptables-legacy -N leftover
iptables-legacy -A INPUT -j leftover
fwc gc >/dev/null 2>&1
lacks gc "$(save4)" leftover
has gc-keeps "$(save4)" ':zone_wan_input -'
T
