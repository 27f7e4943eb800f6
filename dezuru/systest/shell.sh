# Script protocol handlers: registration by dump, every notification, the protocol task's supervision and the time-outs.
. "$QV_SRC/dezuru/systest/common.sh"
export DEZURU_FIXTURES="$QV_SRC/dezuru/systest/fixtures"
sandbox_run <<'EOF'
running() { [ -n "$(pids "$1")" ]; }
gone() { [ -z "$(pids "$1")" ]; }
cp /scratch/fixtures/tproto.sh /scratch/fixtures/tbad.sh /lib/dezuru/proto/
start_hubd
veth t1
veth t3
veth t4
veth t5
veth t6
write_network <<'N'
config interface 't1'
	option ifname 't1'
	option proto 'tproto'
	option mode 'up'
	option addr '10.9.1.2'

config interface 't2'
	option ifname 'lo'
	option proto 'tproto'
	option mode 'noexit'

config interface 't3'
	option ifname 't3'
	option proto 'tproto'
	option mode 'up'
	option addr '10.9.3.2'
	option metric '5'

config interface 't4'
	option ifname 't4'
	option proto 'tproto'
	option mode 'hang'

config interface 't5'
	option ifname 't5'
	option proto 'tproto'
	option mode 'acts'
	option addr '10.9.5.2'
	option metric '7'

config interface 't6'
	option ifname 't6'
	option proto 'tbad'
	option mode 'a'
N
: >/tmp/tproto.log
start_dezuru

# Registration: both protocols of one script, flags kept apart, option
# datatypes; the malformed option list registers the handler without options.
h=$(call network get_proto_handlers)
expect_eq "$(echo "$h" | jq -c '.tproto')" '{"validate":{"mode":"string","addr":"ip4addr","checkup_interval":"uinteger"},"immediate":false,"no_device":false,"init_available":false,"renew_available":true,"force_link_default":false,"last_error":false,"teardown_on_l3_link_down":false,"no_task":false}' "tproto registration"
expect_eq "$(echo "$h" | jq -c '[.tproto2.no_device, .tproto2.init_available, .tproto2.renew_available]')" '[true,true,false]' "tproto2 flags"
expect_eq "$(echo "$h" | jq -c '.tbad.validate // {}')" '{}' "tbad without options"

# A set-up without task or update: teardown at once, without ERROR, and
# block-restart keeps it down.
wait_until 10 grep -q "teardown t2 ERROR=$" /tmp/tproto.log || fail "t2 teardown"
is_down t2 || fail "t2 should stay down"

# Update: addresses, routes, DNS and data reach the kernel, the status record
# and the resolver file; hostile texts stay data.
wait_until 10 is_up t1 || fail "t1 not up"
expect_eq "$(addrs t1)" "10.9.1.2/24" "t1 address"
expect_eq "$(ip -4 route show default dev t1 | cut -d' ' -f1-3)" "default via 10.9.1.1" "t1 default route"
s=$(status t1)
expect_eq "$(echo "$s" | jq -c '[."dns-server", ."dns-search", .data.hostile]')" '[["10.9.1.53"],["x$(id>/tmp/pwned)`id>/tmp/pwned`"],"$(id>/tmp/pwned);\"'"'"'"]' "t1 status lists"
grep -q "nameserver 10.9.1.53" /tmp/resolv.conf.auto || fail "resolver file"
# The exported variable reached the protocol task's environment.
pid=
for p in $(pids 'while [ ! -e /tmp/die-t1'); do
	tr '\0' '\n' </proc/$p/environ | grep -qx 'TASKVAR=t1 one two' && pid=$p
done
[ -n "$pid" ] || fail "exported variable"

# A protocol task killed by a signal: link lost, teardown with 128+9, and
# the daemon sets the interface up again.
kill -9 "$pid"
wait_until 10 grep -q "teardown t1 ERROR=137" /tmp/tproto.log || fail "teardown after SIGKILL: $(cat /tmp/tproto.log)"
wait_until 10 is_up t1 || fail "t1 not up again"
expect_eq "$(grep -c '^setup t1 t1' /tmp/tproto.log)" 2 "t1 restarted once"

# A protocol task that exits with 1 while up.
wait_until 10 is_up t3 || fail "t3 not up"
touch /tmp/die-t3
wait_until 10 grep -q "teardown t3 ERROR=1$" /tmp/tproto.log || fail "teardown after exit 1"

# Renew runs the renew hook; down: teardown, the task gets SIGTERM.
wait_until 10 is_up t1 || fail "t1 up before renew"
expect_eq "$(st network.interface.t1 renew)" 0 "renew"
wait_until 10 grep -q "renew t1" /tmp/tproto.log || fail "renew hook"
: >/tmp/tproto.log
expect_eq "$(st network.interface.t1 down)" 0 "t1 down"
wait_until 10 is_down t1 || fail "t1 not down"
expect_eq "$(cat /tmp/tproto.log)" "teardown t1 ERROR=
term" "t1 teardown"

# A hanging set-up aborted by down: the teardown script runs after the
# 1000 ms limit killed the set-up.
wait_until 10 running "tproto setup t4" || fail "t4 set-up not running"
expect_eq "$(st network.interface.t4 down)" 0 "t4 down"
wait_until 10 grep -q "teardown t4" /tmp/tproto.log || fail "t4 teardown after abort"
wait_until 10 is_down t4 || fail "t4 down"

# Every notification action and its answer.
wait_until 10 grep -q "block" /tmp/acts.log || fail "acts not run"
expect_eq "$(cat /tmp/acts.log)" "err1 0
err16 2
err0 2
run63 2
avail 0
noaction 2
action8 2
nolinkup 2
block 0" "notification answers"
expect_eq "$(status t5 | jq -c .errors)" '[{"subsystem":"tproto","code":"ONE"}]' "recorded error"
# A kill with signal 99 sends SIGTERM: the task's trap ends it with 3.
expect_eq "$(st network.interface notify_proto '{"interface":"t5","action":2,"signal":99}')" 0 "kill 99"
wait_until 10 grep -q "teardown t5 ERROR=3$" /tmp/tproto.log || fail "t5 teardown after kill"
wait_until 10 is_down t5 || fail "t5 stays down after block-restart"

wait_until 10 is_up t6 || fail "t6 not up"
# A handler without an option list restarts on an option change.
sed -i "s/option mode 'a'/option mode 'b'/" /etc/config/network
: >/tmp/tproto.log
expect_eq "$(st network reload)" 0 "reload"
wait_until 10 grep -q "teardown t6" /tmp/tproto.log || fail "t6 not restarted on an option change"

# Host dependency on an address nothing reaches: 4, and the interface
# becomes unavailable; an update in the teardown state is refused.
wait_until 10 is_up t6 || fail "t6 not up after the restart"
expect_eq "$(st network.interface notify_proto '{"interface":"t6","action":6,"host":"2001:db8::9"}')" 4 "unreachable host"
expect_eq "$(status t6 | jq -r .available)" false "t6 unavailable"
expect_eq "$(st network.interface notify_proto '{"interface":"t6","action":6,"host":"not-an-address"}')" 2 "bad host"

# A teardown script that hangs is killed after 5000 ms; the state machine
# is then idle again, so up runs a new set-up.
sed -i "s/option mode 'up'/option mode 'hangdown'/" /etc/config/network
: >/tmp/tproto.log
hub call network reload
wait_until 10 grep -q "teardown t3" /tmp/tproto.log || fail "t3 teardown"
wait_until 10 grep -q "setup t3" /tmp/tproto.log || fail "t3 set-up after the reload"
wait_until 10 grep -q "teardown t3 ERROR=$" /tmp/tproto.log || fail "hangdown teardown"
wait_until 15 gone "tproto teardown t3" || fail "hanging teardown not killed"
: >/tmp/tproto.log
expect_eq "$(st network.interface.t3 up)" 0 "t3 up"
wait_until 10 grep -q "setup t3" /tmp/tproto.log || fail "no set-up after the killed teardown"

test ! -e /tmp/pwned || fail "a hostile value was executed"
EOF
