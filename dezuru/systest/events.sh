# Events and kernel changes: hotplug calls, notifications, late and renamed devices, aliases, the resolver file, event-socket overruns, bus and daemon restarts.
. "$QV_SRC/dezuru/systest/common.sh"
sandbox_run <<'EOF2'
start_hubd
install_recorder
veth lan0
veth probe0
veth cl0
write_network <<'N'
config interface 'lan'
	option ifname 'lan0'
	option proto 'static'
	option ipaddr '192.168.1.1/24'
	option dns '192.168.1.53 fe80::53'
	option dns_search 'lan.example'
	option dns_metric '5'

config interface 'probe'
	option ifname 'probe0'
	option proto 'static'
	option ipaddr '10.99.0.1/24'
	option dns '10.99.0.53'
	option dns_metric '5'
	option metric '-1'

config interface 'late'
	option ifname 'late0'
	option proto 'static'
	option ipaddr '10.1.0.1/24'

config interface 'ren'
	option ifname 'wan9'
	option proto 'static'
	option ipaddr '10.2.0.1/24'

config alias 'al'
	option interface 'parentx'
	option proto 'static'
	option ipaddr '10.6.0.1/24'

config interface 'cl'
	option ifname 'cl0'
	option proto 'static'
	option ipaddr '10.5.0.1/24'

config interface 'hot'
	option proto 'static'
	option ipaddr '10.44.0.1/24'
N
# The resolver file's temporary name is a link planted in advance: it is not followed.
ln -s /tmp/victim /tmp/resolv.conf.auto.tmp
start_dezuru
wait_until 5 is_up lan || fail "lan not up"
wait_until 5 is_up probe || fail "probe not up"

hub -S subscribe network.interface >>/tmp/notes 2>&1 &
hub -S listen network.interface >>/tmp/bus 2>&1 &
i=0
until grep -q '"interface.down"' /tmp/notes && grep -q '"ifdown"' /tmp/bus; do
	[ $i -lt 50 ] || fail "no notification seen"
	hub call network.interface.probe down >/dev/null
	hub call network.interface.probe up >/dev/null
	usleep 100000
	i=$((i + 1))
done
wait_until 5 is_up probe || fail "probe not back"
: >/tmp/notes
: >/tmp/bus

# Hotplug calls with their environment.
wait_until 5 grep -q "^ifup lan dev=lan0 a= r= p= d=$" /tmp/hotplug.rec || fail "ifup call: $(cat /tmp/hotplug.rec)"
: >/tmp/hotplug.rec
expect_eq "$(st network.interface.lan set_data '{"zone":"lan"}')" 0 "set_data"
wait_until 5 grep -q "^ifupdate lan dev=lan0 a= r= p= d=1$" /tmp/hotplug.rec || fail "ifupdate call: $(cat /tmp/hotplug.rec)"
wait_until 5 grep -q '"interface.update": {"interface":"lan","up":true' /tmp/notes || fail "update notification: $(cat /tmp/notes)"
expect_eq "$(st network.interface.lan set_data '{"zone":"lan"}')" 0 "identical set_data"
expect_eq "$(st network.interface.lan down)" 0 "down"
wait_until 5 grep -q "^ifdown lan dev= " /tmp/hotplug.rec || fail "ifdown call: $(cat /tmp/hotplug.rec)"
wait_until 5 grep -q '"interface.down": {"interface":"lan","up":false' /tmp/notes || fail "down notification"
wait_until 5 grep -q '"network.interface": {"action":"ifdown","interface":"lan"}' /tmp/bus || fail "ifdown bus event: $(cat /tmp/bus)"
expect_eq "$(grep -c '^ifupdate lan' /tmp/hotplug.rec)" 1 "an identical set_data sends no update"
expect_eq "$(st network.interface.lan up)" 0 "up"
wait_until 5 grep -q '"network.interface": {"action":"ifup","interface":"lan"}' /tmp/bus || fail "ifup bus event"
wait_until 5 is_up lan || fail "lan back"

# The resolver file: metric order within one dns_metric, link-local zone, no injected lines, no link followed.
want='# Interface probe
nameserver 10.99.0.53
# Interface lan
nameserver 192.168.1.53
nameserver fe80::53%lan0
search lan.example'
wait_until 5 sh -c "[ \"\$(cat /tmp/resolv.conf.auto)\" = \"$want\" ]" || fail "resolver file: $(cat /tmp/resolv.conf.auto)"
[ -L /tmp/resolv.conf.auto ] && fail "resolver file is a link"
[ -e /tmp/victim ] && fail "the planted link was followed"
expect_eq "$(st network add_dynamic '{"name":"dyn","proto":"none","dns":["10.8.8.8"],"dns_search":["ok.example","evil\nnameserver 6.6.6.6","x y"],"dns_metric":9}')" 0 "add_dynamic with a bad search domain"
wait_until 5 grep -q "10.8.8.8" /tmp/resolv.conf.auto || fail "dynamic dns missing: $(cat /tmp/resolv.conf.auto)"
grep -q "6.6.6.6" /tmp/resolv.conf.auto && fail "a search domain injected a line"
grep -q "^search ok.example$" /tmp/resolv.conf.auto || fail "the good search domain is missing"
m1=$(stat -c %Y.%i /tmp/resolv.conf.auto)
expect_eq "$(st network reload)" 0 "reload"
expect_eq "$(stat -c %Y.%i /tmp/resolv.conf.auto)" "$m1" "an identical resolver file is not rewritten"

# A device that appears after the start, and one that gets the name by a rename.
is_down late || fail "late up without device"
veth late0
wait_until 5 is_up late || fail "late not up after its device appeared"
expect_eq "$(addrs late0)" "10.1.0.1/24" "late addresses"
ip link add tmp9 type veth peer name tmp9-p
ip link set tmp9-p up
ip link set tmp9 name wan9
wait_until 5 is_up ren || fail "ren not up after the rename"
ip link set wan9 down
ip link set wan9 name gone9
wait_until 5 is_down ren || fail "ren still up after its device was renamed away"

# An alias waits for its own parent, not for whatever comes up.
veth cl0b
is_down al || fail "alias up without its parent"
hub call network.interface.cl down >/dev/null
hub call network.interface.cl up >/dev/null
wait_until 5 is_up cl || fail "cl not up"
is_down al || fail "alias followed another interface"
cat >>/etc/config/network <<'N'

config interface 'parentx'
	option ifname 'cl0b'
	option proto 'static'
	option ipaddr '10.6.1.1/24'
N
expect_eq "$(st network reload)" 0 "reload with the parent"
wait_until 5 is_up al || fail "alias not up with its parent: $(status al)"
expect_eq "$(addrs cl0b)" "10.6.0.1/24 10.6.1.1/24" "alias addresses on the parent's device"
hub call network.interface.parentx down >/dev/null
wait_until 5 is_down al || fail "alias not down with its parent"
hub call network.interface.parentx up >/dev/null

# A dynamic interface on "@lan" follows lan's layer-3 device, and goes away
# with it (a dynamic interface taken down leaves the registry).
expect_eq "$(st network add_dynamic '{"name":"v6","ifname":"@lan","proto":"none"}')" 0 "add_dynamic on an alias device"
wait_until 5 is_up v6 || fail "v6 not up: $(status v6)"
expect_eq "$(status v6 | jq -c '[.device, .l3_device]')" '["lan0","lan0"]' "v6 devices"
hub call network.interface.lan down >/dev/null
wait_until 5 sh -c '! hub call network.interface.v6 status' || fail "v6 still there without lan"
hub call network.interface.lan up >/dev/null
wait_until 5 is_up lan || fail "lan not back"

# add_device and remove_device on an interface without a device of its own.
veth x0
expect_eq "$(status hot | jq -c '[.up, .errors[0].code]')" '[false,"NO_DEVICE"]' "hot without device"
expect_eq "$(st network.interface.hot add_device '{"name":"x0"}')" 0 "add_device"
wait_until 5 is_up hot || fail "hot not up on the added device"
expect_eq "$(addrs x0)" "10.44.0.1/24" "addresses on the added device"
expect_eq "$(st network.interface.hot remove_device '{"name":"lan0"}')" 2 "remove_device of another device"
expect_eq "$(st network.interface.hot remove_device '{"name":"x0"}')" 0 "remove_device"
wait_until 5 is_down hot || fail "hot still up"
expect_eq "$(addrs x0)" "" "addresses gone with the device"

# Events lost in a full socket buffer: the daemon reads the state again.
veth cl0c
kill -STOP "$DEZURU"
i=0
while [ $i -lt 150 ]; do
	ip link add b$i type veth peer name b$i-p
	i=$((i + 1))
done
ip link set lan0-p down
veth late1
ip link set late0 name oldlate
ip link set late1 name late0
ip link set late0 up
kill -CONT "$DEZURU"
wait_until 10 grep -q "Event socket overrun" /tmp/dezuru.log || fail "no overrun seen"
wait_until 10 sh -c "hub -S call network.device status '{\"name\":\"lan0\"}' | grep -q '\"carrier\":false'" || fail "lost carrier change not resynchronised"
wait_until 10 is_up late || fail "late not up on its new device"
ip link set lan0-p up

# The bus goes away and comes back.
kill "$HUBD"
wait "$HUBD" 2>/dev/null
start_hubd
wait_until 10 grep -q "reconnected to hub" /tmp/dezuru.log || fail "no reconnection"
wait_until 10 is_up probe || fail "objects not back after the bus restart"

# network restart: the process starts afresh, the interfaces come back.
pid=$DEZURU
expect_eq "$(grep -c 'connected as' /tmp/dezuru.log)" 1 "one start so far"
expect_eq "$(st network restart)" 0 "restart"
wait_until 10 sh -c '[ "$(grep -c "connected as" /tmp/dezuru.log)" = 2 ]' || fail "no re-execution"
kill -0 "$pid" || fail "restart changed the process"
wait_until 10 is_up lan || fail "lan not up after restart"

# SIGTERM ends the daemon with 0 and leaves the kernel state as it is.
kill -TERM "$DEZURU"
wait "$DEZURU"
expect_eq "$?" 0 "exit status"
expect_eq "$(addrs lan0)" "192.168.1.1/24" "addresses left in place"
EOF2
