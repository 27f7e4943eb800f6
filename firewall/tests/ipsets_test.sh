#!/bin/sh
# IP sets through the ipset utility: created with their entries before the
# rules that match them, kept with their members over a reload unless
# marked for it, destroyed by stop; the checks of the set definitions.
. "$QV_SRC/firewall/tests/common.sh"
sandbox_run <<'T'
config "config defaults
	option input ACCEPT
	option output ACCEPT
	option forward ACCEPT
config zone
	option name wan
	option device eth1
	option input REJECT
	option output ACCEPT
	option forward REJECT
config ipset
	option name blocked
	option family ipv4
	list match src_ip
	option storage hash
	list entry 10.1.1.1
	list entry 10.1.1.2
config ipset
	option name ports
	list match dest_port
	option storage bitmap
	option portrange 1000-2000
	option family ipv6
config ipset
	option name v4nostore
	list match ip
config ipset
	option name v6hash
	option family ipv6
	list match ip
config rule
	option name Block
	option src wan
	option proto all
	option ipset blocked
	option target DROP
config rule
	option name Unknown
	option src wan
	option ipset nosuch
	option target DROP"
out=$(fwc start 2>&1); rc=$?
check status 0 "$rc"
has warnings "$out" \
	"Warning: Section @ipset[1] (ports) family ignored" \
	"Warning: Section @ipset[2] (v4nostore) defines no storage method, assuming 'bitmap'" \
	"Warning: Section @ipset[2] (v4nostore) requires an ip range" \
	"Warning: Section @ipset[3] (v6hash) defines no storage method, assuming 'hash'" \
	"Warning: Section @rule[1] (Unknown) refers to unknown ipset 'nosuch'" \
	" * Creating ipset blocked"
has rule "$(save4)" '-A zone_wan_input -m set --match-set blocked src -m comment --comment "!fwc: Block" -j DROP'
check members "10.1.1.1
10.1.1.2" "$(ipset list blocked | sed -n '/^Members:/,$p' | tail -n +2 | sort)"
check ports-type "Type: bitmap:port" "$(ipset list ports | grep '^Type:')"
has state "$(cat /var/run/fwc.state)" "	option name 'blocked'" "	list match 'src_ip'" "	option portrange '1000-2000'"

# A reload keeps what was added to a set; reload_set empties it again.
ipset add blocked 10.1.1.3
fwc reload >/dev/null 2>&1
check kept yes "$(ipset test blocked 10.1.1.3 2>/dev/null && echo yes || echo no)"
sed -i 's/\toption name blocked/\toption name blocked\n\toption reload_set 1/' /etc/config/firewall
fwc reload >/dev/null 2>&1
check refilled "no yes" "$(ipset test blocked 10.1.1.3 2>/dev/null && echo yes || echo no) $(ipset test blocked 10.1.1.1 2>/dev/null && echo yes || echo no)"

fwc stop >/dev/null 2>&1
check destroyed "" "$(ipset list -n 2>/dev/null)"
T
