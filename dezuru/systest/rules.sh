# Policy rules: the standard set replaces foreign rules, configured rules in the kernel, interface-bound rules, reload that keeps unchanged rules.
. "$QV_SRC/dezuru/systest/common.sh"
sandbox_run <<'EOF2'
start_hubd
veth lan0
veth wan0
# A foreign rule that the first load removes.
ip rule add priority 500 lookup 77
ip -6 rule add priority 501 lookup 78
base() {
	write_network <<N
config interface 'lan'
	option ifname 'lan0'
	option proto 'static'
	option ipaddr '192.168.1.1/24'
	option auto '${LANAUTO:-1}'

config interface 'wan'
	option ifname 'wan0'
	option proto 'static'
	option ipaddr '10.1.0.1/24'

config rule
	option lookup '100'

config rule
	option src '10.0.0.0/255.0.0.0'
	option lookup 'main'

config rule
	option priority '1000'
	option mark '0x10/0xff'
	option tos '16'
	option lookup '300'
	option invert '1'

config rule
	option priority '1001'
	option in 'lan'
	option lookup '101'

config rule
	option priority '1002'
	option dest '172.16.0.0/12'
	option action 'prohibit'

config rule
	option priority '1003'
	option lookup '102'
	option suppress_prefixlength '0'

config rule
	option priority '1004'
	option tos '256'
	option lookup '1'

config rule
	option priority '1005'
	option mark '0x10/'
	option lookup '1'

config rule
	option priority '1006'
	option out 'later'
	option lookup '103'

config rule6
	option priority '2000'
	option src 'fd00:1::/48'
	option lookup '200'
${EXTRA:-}
N
}
base
start_dezuru
wait_until 5 is_up lan || fail "lan not up"
wait_until 5 is_up wan || fail "wan not up"

# rules4: the IPv4 table, one "priority key=value..." line per rule.
rules4() {
	ip -j rule | jq -r '.[] | "\(.priority) " + ([to_entries[] | select(.key != "priority") | "\(.key)=\(.value)"] | join(" "))'
}
want4='0 src=all table=local
1 src=all table=100
2 src=10.0.0.0 srclen=8 table=main
1000 not=null src=all tos=0x10 fwmark=0x10 fwmask=0xff table=300
1001 src=all iif=lan0 table=101
1002 src=all dst=172.16.0.0 dstlen=12 action=prohibit
1003 src=all table=102 suppress_prefixlen=0
32766 src=all table=main
32767 src=all table=default'
n4() { [ "$(ip -j rule | jq length)" = "$1" ]; }
has_rule() { ip rule | grep -q "$1"; }
wait_until 5 n4 9 || fail "IPv4 rules: $(ip rule)"
expect_eq "$(rules4)" "$want4" "IPv4 rule table"
# IPv6: the standard two, the configured one and the failed-policy rules
# of the interfaces that are up; the foreign rule is gone.
expect_eq "$(ip -6 -j rule | jq -r '[.[] | select(.priority < 4200000000) | "\(.priority):\(.src // "")/\(.srclen // "") \(.table)"] | join(" ")')" \
	"0:all/ local 2000:fd00:1::/48 200 32766:all/ main" "IPv6 rule table"
lanidx=$(ip -j link show lan0 | jq '.[0].ifindex')
expect_eq "$(ip -6 -j rule | jq -r --argjson p $((4200000000 + lanidx)) '[.[] | select(.priority == $p) | .iif] | join(" ")')" "lan0" "failed-policy rule of lan"
grep -q "Invalid TOS value: 256" /tmp/dezuru.log || fail "no TOS message"
grep -q "Failed to parse rule fwmark: 0x10/" /tmp/dezuru.log || fail "no fwmark message"

# An interface going down takes its rule along; coming up brings it back.
call network.interface.lan down >/dev/null
wait_until 5 eval '! has_rule "iif lan0"' || fail "rule of lan stays while lan is down"
call network.interface.lan up >/dev/null
wait_until 5 has_rule 'iif lan0 lookup 101' || fail "rule of lan not back"

# Reload with nothing changed: not one rule request reaches the kernel.
ip -o monitor rule >>/tmp/mon 2>&1 &
MON=$!
i=0
until grep -q "lookup 4242" /tmp/mon; do
	[ $i -lt 100 ] || fail "ip monitor saw nothing"
	ip rule add priority 4242 lookup 4242 2>/dev/null
	usleep 50000
	ip rule del priority 4242 lookup 4242 2>/dev/null
	i=$((i + 1))
done
: >/tmp/mon
bar=0
barrier() {
	bar=$((bar + 1))
	ip rule add priority $((5000 + bar)) lookup 5000
	wait_until 5 grep -q "lookup 5000" /tmp/mon || fail "monitor missed barrier $bar"
	ip rule del priority $((5000 + bar)) lookup 5000
	wait_until 5 eval '[ $(grep -c "lookup 5000" /tmp/mon) -ge 2 ]' || fail "monitor missed barrier $bar delete"
}
changes() {
	grep -v "lookup 5000" /tmp/mon
}
expect_eq "$(st network reload)" 0 "reload"
barrier
expect_eq "$(changes)" "" "kernel changes of an unchanged reload"
expect_eq "$(rules4)" "$want4" "IPv4 rule table after reload"

# One rule added before the others: the rules without priority shift and
# are replaced, the rest stay.
: >/tmp/mon
EXTRA='
config rule
	option priority 1007
	option lookup 104'
base
expect_eq "$(st network reload)" 0 "reload with a new rule"
barrier

expect_eq "$(changes | grep . | sort)" "1007:	from all lookup 104" "only the new rule added"

# A dynamic interface named by `out` gets its rule when it comes up.
veth dyn0
call network add_dynamic '{"name":"later","ifname":"dyn0","proto":"static","ipaddr":"10.9.0.1/24"}' >/dev/null
wait_until 5 has_rule 'oif dyn0 lookup 103' || fail "rule of a dynamic interface: $(ip rule)"
EOF2
