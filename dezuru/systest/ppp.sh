# The pppoe protocol: pppd's command line, the secret kept off it, and the state scripts' updates (pppd stood in for; the kernel has no PPP).
. "$QV_SRC/dezuru/systest/common.sh"
export DEZURU_FIXTURES="$QV_SRC/dezuru/systest/fixtures"
sandbox_run <<'EOF'
cp /scratch/fixtures/pppd /usr/sbin/pppd
mkdir -p /usr/lib/pppd/2.4.9 && : >/usr/lib/pppd/2.4.9/rp-pppoe.so
start_hubd
veth wan0
# The PPP device the peer's link would make.
veth pppoe-wan
write_network <<'N'
config interface 'wan'
	option ifname 'wan0'
	option proto 'pppoe'
	option username 'user$(id>/tmp/pwned)'
	option password 'pa ss"\word$(id>/tmp/pwned)'
	option ipv6 '0'
	option service 'isp'
N
start_dezuru
wait_until 10 is_up wan || fail "wan not up"
# The secret: in a file only root reads, never on a command line.
expect_eq "$(cat /tmp/pppd.secret)" '600
password "pa ss\"\\word$(id>/tmp/pwned)"' "secret file"
for d in /proc/[0-9]*; do
	{ tr '\0' ' ' <"$d/cmdline"; } 2>/dev/null | grep -q 'pa ss' && fail "password on the command line of ${d#/proc/}"
done
expect_eq "$(tr '\n' ' ' </tmp/pppd.args)" 'nodetach ipparam wan ifname pppoe-wan lcp-echo-interval 1 lcp-echo-failure 5 lcp-echo-adaptive nodefaultroute usepeerdns persist maxfail 0 user user$(id>/tmp/pwned) file /var/run/ppp-wan.secret ip-up-script /lib/dezuru/ppp-up ip-down-script /lib/dezuru/ppp-down mtu 1492 mru 1492 plugin rp-pppoe.so rp_pppoe_service isp nic-wan0 ' "pppd arguments"
# ppp-up: the peer's address, route and DNS on the PPP device.
expect_eq "$(status wan | jq -c '[.l3_device, ."ipv4-address", ."dns-server"]')" '["pppoe-wan",[{"address":"10.64.0.2","mask":32,"ptpaddress":"10.64.0.1"}],["10.64.0.53"]]' "status after ppp-up"
expect_eq "$(ip -4 route show default dev pppoe-wan | cut -d' ' -f1-3)" "default via 10.64.0.1" "default route"
# The peer hangs up: link lost, the teardown reports HANGUP, the secret
# file goes, and the link is set up again.
touch /tmp/pppd.hangup
wait_until 10 is_down wan || fail "wan not down after the hang-up"
wait_until 10 is_up wan || fail "wan not up again"
test ! -e /tmp/pwned || fail "a configuration value was executed"
EOF
