#!/bin/sh
# Each section type's main options: a configuration and the rules it gives
# (lines of the saves; "6 " marks IPv6, "!" a pattern that must not occur,
# "W " a message of the run).
. "$QV_SRC/firewall/tests/common.sh"
sandbox_run <<'T'
bus "$ROUTER_DUMP"
BASE='config defaults
	option input ACCEPT
	option output ACCEPT
	option forward REJECT
config zone
	option name lan
	option network lan
	option input ACCEPT
	option output ACCEPT
	option forward ACCEPT
config zone
	option name wan
	list network wan
	list network wan6
	option input REJECT
	option output ACCEPT
	option forward REJECT
	option masq 1'

# t NAME SECTIONS: BASE with SECTIONS started, compared with the lines on stdin.
t() {
	config "$BASE
$2"
	out=$(fwc start 2>&1)
	s=$(save4; save6 | sed 's/^/6 /')
	while IFS= read -r l; do
		case "$l" in
		'') ;;
		'!'*) lacks "$1" "$s" "${l#!}" ;;
		'W '*) has "$1" "$out" "${l#W }" ;;
		*) has "$1" "$s" "$l" ;;
		esac
	done
	fwc flush >/dev/null 2>&1
}

t tcpudp-ports 'config rule
	option src wan
	option proto tcpudp
	option dest_port "22 80"
	option target ACCEPT' <<'E'
-A zone_wan_input -p tcp -m tcp --dport 22 -m comment --comment "!fwc: @rule[0]" -j ACCEPT
-A zone_wan_input -p tcp -m tcp --dport 80 -m comment --comment "!fwc: @rule[0]" -j ACCEPT
-A zone_wan_input -p udp -m udp --dport 22 -m comment --comment "!fwc: @rule[0]" -j ACCEPT
-A zone_wan_input -p udp -m udp --dport 80 -m comment --comment "!fwc: @rule[0]" -j ACCEPT
E

t dest-only 'config rule
	option name Out
	option dest lan
	option proto tcp
	option target ACCEPT' <<'E'
-A zone_lan_output -p tcp -m comment --comment "!fwc: Out" -j zone_lan_dest_ACCEPT
E

t no-zone 'config rule
	option proto udp
	option dest_port 53' <<'E'
-A OUTPUT -p udp -m udp --dport 53 -m comment --comment "!fwc: @rule[0]" -j reject
W Warning: Section @rule[0] has neither a source nor a destination zone assigned - assuming an output r
W Warning: Section @rule[0] has no target specified, defaulting to REJECT
E

t log-drop 'config zone
	option name dmz
	option subnet 10.5.0.0/16
	option log 1
	option input ACCEPT
	option output ACCEPT
	option forward ACCEPT
config rule
	option src dmz
	option proto tcp
	option target DROP' <<'E'
-A zone_dmz_input -p tcp -m comment --comment "!fwc: @rule[0]" -j zone_dmz_src_DROP
-A zone_dmz_src_DROP -s 10.5.0.0/16 -m limit --limit 10/sec -m comment --comment "!fwc" -j LOG --log-prefix "DROP dmz in: "
-A zone_dmz_src_DROP -s 10.5.0.0/16 -m comment --comment "!fwc" -j DROP
-A INPUT -s 10.5.0.0/16 -m comment --comment "!fwc" -j zone_dmz_input
E

t mark 'config rule
	option src lan
	option proto all
	option target MARK
	option set_mark 0x10/0xff' <<'E'
-A PREROUTING -m comment --comment "!fwc: @rule[0]" -j MARK --set-xmark 0x10/0xff
6 -A PREROUTING -m comment --comment "!fwc: @rule[0]" -j MARK --set-xmark 0x10/0xff
E

t no-custom-chains 'config defaults
	option custom_chains 0
	option input ACCEPT
	option output ACCEPT
	option forward REJECT' <<'E'
!_rule
E

t zone-v6 'config zone
	option name v6only
	option family ipv6
	option subnet 2001:db8:1::/48
	option input ACCEPT
	option output ACCEPT
	option forward ACCEPT' <<'E'
6 -A INPUT -s 2001:db8:1::/48 -m comment --comment "!fwc" -j zone_v6only_input
!^:zone_v6only
E

t own-comment 'config rule
	option src wan
	option proto tcp
	option target ACCEPT
	option extra "-m comment --comment x --bogus"' <<'E'
-A zone_wan_input -p tcp -m comment --comment "!fwc: x" -m tcp -j ACCEPT
W Warning: parse_option(): unknown option '--bogus'
E

t forward-any 'config forwarding
	option src *
	option dest wan' <<'E'
-A FORWARD -m comment --comment "!fwc: Zone * to wan forwarding policy" -j zone_wan_dest_ACCEPT
E

t subnet-without-addresses 'config zone
	option name empty
	option subnet nonet
	option input ACCEPT
	option output ACCEPT
	option forward ACCEPT' <<'E'
!-j zone_empty_input
E

t redirect-local 'config redirect
	option src wan
	option src_dport 2222' <<'E'
-A zone_wan_prerouting -p tcp -m tcp --dport 2222 -m comment --comment "!fwc: @redirect[0]" -j REDIRECT --to-ports 2222
-A zone_wan_prerouting -p udp -m udp --dport 2222 -m comment --comment "!fwc: @redirect[0]" -j REDIRECT --to-ports 2222
-A zone_wan_input -m conntrack --ctstate DNAT -m comment --comment "!fwc: Accept port redirections" -j ACCEPT
E

t redirect-reflection 'config redirect
	option name Web
	option src wan
	option proto tcp
	option src_dport 8080
	option dest_ip 192.168.1.10
	option dest_port 80' <<'E'
W Warning: Section @redirect[0] (Web) does not specify a destination, assuming 'lan'
-A zone_wan_prerouting -p tcp -m tcp --dport 8080 -m comment --comment "!fwc: Web" -j DNAT --to-destination 192.168.1.10:80
-A zone_lan_prerouting -s 192.168.1.0/24 -d 203.0.113.7/32 -p tcp -m tcp --dport 8080 -m comment --comment "!fwc: Web (reflection)" -j DNAT --to-destination 192.168.1.10:80
-A zone_lan_postrouting -s 192.168.1.0/24 -d 192.168.1.10/32 -p tcp -m tcp --dport 80 -m comment --comment "!fwc: Web (reflection)" -j SNAT --to-source 192.168.1.1
E

t redirect-helper 'config redirect
	option name Ftp
	option src wan
	option src_dport 21
	option dest_ip 192.168.1.10' <<'E'
-A zone_wan_helper -d 192.168.1.10/32 -p tcp -m tcp --dport 21 -m conntrack --ctstate DNAT -m comment --comment "!fwc: Ftp (CT helper)" -j CT --helper ftp
W      ! Skipping protocol udp since helper 'ftp' does not support it
E

t nat-snat-ports 'config nat
	option src lan
	option proto tcp
	option target SNAT
	option snat_port 1000-2000' <<'E'
-A zone_lan_postrouting -p tcp -m comment --comment "!fwc: @nat[0]" -j SNAT --to-source :1000-2000
E

t nat-no-src 'config nat
	option name Masq
	option dest_ip 198.51.100.0/24' <<'E'
-A POSTROUTING -d 198.51.100.0/24 -m comment --comment "!fwc: Masq" -j MASQUERADE
W Warning: Section @nat[0] (Masq) does not specify a protocol, assuming all
E
T
