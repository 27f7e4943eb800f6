# Configuration reload: changes applied in place, interfaces restarted, others untouched, counted in the kernel.
. "$QV_SRC/dezuru/systest/common.sh"
sandbox_run <<'EOF2'
start_hubd
install_recorder
veth lan0
veth oth0
veth probe0
base() {
	write_network <<N
config interface 'lan'
	option ifname 'lan0'
	option proto 'static'
	option ipaddr '${LANADDR:-192.168.1.1/24}'
	option metric '${LANMETRIC:-0}'
	option disabled '${LANDIS:-0}'

config route
	option interface 'lan'
	option target '10.10.0.0/16'
	option gateway '192.168.1.2'

config interface 'other'
	option ifname 'oth0'
	option proto 'static'
	option ipaddr '10.7.0.1/24'
	option auto '${OTHAUTO:-1}'

config device
	option name 'oth0'
	option mtu '${OTHMTU:-1500}'

config interface 'probe'
	option ifname 'probe0'
	option proto 'static'
	option ipaddr '10.99.0.1/24'
N
}
base
start_dezuru
wait_until 5 is_up lan || fail "lan not up"
wait_until 5 is_up other || fail "other not up"
wait_until 5 is_up probe || fail "probe not up"

ip -o monitor address route link >>/tmp/mon 2>&1 &
# The monitor is live once it reports a change.
i=0
until grep -q 10.96.0.1 /tmp/mon; do
	[ $i -lt 100 ] || fail "ip monitor saw nothing"
	ip addr add 10.96.0.1/32 dev probe0 2>/dev/null
	usleep 50000
	ip addr del 10.96.0.1/32 dev probe0 2>/dev/null
	i=$((i + 1))
done
bar=0
# barrier: every kernel change and hotplug call before it has been recorded.
barrier() {
	bar=$((bar + 1))
	ip addr add 10.98.0.$bar/32 dev probe0
	wait_until 5 grep -q "10.98.0.$bar/32" /tmp/mon || fail "monitor missed barrier $bar: $(tail -5 /tmp/mon)"
	hub call network.interface.probe down >/dev/null
	wait_until 5 grep -q "ifdown probe" /tmp/hotplug.rec || fail "no barrier ifdown"
	hub call network.interface.probe up >/dev/null
	wait_until 5 grep -q "ifup probe" /tmp/hotplug.rec || fail "no barrier ifup"
	sed -i '/probe/d' /tmp/hotplug.rec
}
# mon: the kernel changes recorded, without the barrier's own.
mon() {
	# (the kernel's own link-local addresses come in late, after DAD)
	grep -v -e probe0 -e 10.98.0. -e 10.99.0. -e 10.96.0. -e " fe80::" -e "^local fe80::" /tmp/mon
}
barrier
: >/tmp/mon
: >/tmp/hotplug.rec

reload() {
	base
	expect_eq "$(st network reload)" 0 "reload"
	barrier
}

# case: variables | kernel changes on lan0 (0, some) | lan hotplug | other hotplug | check
while IFS='|' read -r name vars lanchg lanhp othhp check; do
	[ -n "$name" ] || continue
	: >/tmp/mon
	: >/tmp/hotplug.rec
	eval "$vars"
	reload
	if [ "$lanchg" = 0 ]; then
		[ -z "$(mon | grep lan0)" ] || fail "$name: kernel changes on lan0: $(mon)"
	else
		mon | grep -q lan0 || fail "$name: no kernel change on lan0"
	fi
	expect_eq "$(grep ' lan ' /tmp/hotplug.rec | cut -d' ' -f1 | tr '\n' ' ')" "$lanhp" "$name: lan hotplug calls"
	expect_eq "$(grep ' other ' /tmp/hotplug.rec | cut -d' ' -f1 | tr '\n' ' ')" "$othhp" "$name: other hotplug calls"
	eval "$check" || fail "$name: check $check: $(mon)"
done <<'T'
unchanged||0|||[ -z "$(mon)" ]
metric in place|LANMETRIC=5|some|||[ "$(ip -j route show 10.10.0.0/16 | jq -r '.[0].metric')" = 5 ] && [ "$(ip -j route show 192.168.1.0/24 | jq -r '.[0].metric')" = 5 ]
address restarts|LANMETRIC=5 LANADDR=192.168.2.1/24|some|ifdown ifup ||[ "$(addrs lan0)" = 192.168.2.1/24 ] && [ "$(addrs oth0)" = 10.7.0.1/24 ]
auto off|OTHAUTO=0|0||ifdown |[ -z "$(addrs oth0)" ]
auto on|OTHAUTO=1|0||ifup |[ "$(addrs oth0)" = 10.7.0.1/24 ]
device mtu|OTHMTU=1400|0||ifdown ifup |[ "$(ip -j link show oth0 | jq -r '.[0].mtu')" = 1400 ]
disabled|LANDIS=1|some|ifdown ||! hub call network.interface.lan status
enabled again|LANDIS=0|some|ifup ||[ "$(addrs lan0)" = 192.168.2.1/24 ]
T

# A dynamic interface survives a reload.
expect_eq "$(st network add_dynamic '{"name":"dyn","proto":"static","ifname":"probe0","ipaddr":["10.97.0.1/24"]}')" 0 "add_dynamic"
wait_until 5 is_up dyn || fail "dynamic interface not up: $(status dyn)"
expect_eq "$(status dyn | jq -r .dynamic)" true "dynamic flag"
reload
is_up dyn || fail "dynamic interface gone after reload"

# An unreadable package changes nothing and answers 4.
mv /etc/config/network /etc/config/network.saved
ln -s /nonexistent /etc/config/network
: >/tmp/mon
expect_eq "$(st network reload)" 4 "reload without a readable package"
barrier
is_up lan || fail "lan went down"
[ -z "$(mon)" ] || fail "kernel changed: $(mon)"
grep -q "Failed to load network config" /tmp/dezuru.log || fail "no critical line"
EOF2
