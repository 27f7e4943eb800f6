# The network init script under the real service manager: start, reload, stop, respawn, the switch hook; the ULA first-boot script.
. "$QV_SRC/dezuru/systest/common.sh"
sandbox_run <<'EOF'
start_hubd
/sbin/svcd -S >>/tmp/svcd.log 2>&1 &
wait_until 5 hub call service list || fail "svcd did not come up"
veth lan0
veth lan1
write_network <<'N'
config interface 'lan'
	option ifname 'lan0'
	option proto 'static'
	option ipaddr '192.168.1.1/24'
N

# Start without a switch library: skipped quietly; dezuru under svcd.
out=$(/etc/init.d/network start 2>&1)
expect_eq "$?:$out" "0:" "start"
wait_until 10 is_up lan || fail "lan not up after start"
inst=$(hub -S call service list '{"name":"network"}' | jq -c '.network.instances.instance1 | [.command, .respawn != null, .running]')
expect_eq "$inst" '[["/sbin/dezuru"],true,true]' "service instance"

# Respawn: a killed daemon comes back and brings lan up again.
pid=$(hub -S call service list '{"name":"network"}' | jq -r '.network.instances.instance1.pid')
kill -9 "$pid"
respawned() { [ "$(hub -S call service list '{"name":"network"}' | jq -r '.network.instances.instance1.pid')" != "$pid" ]; }
wait_until 20 respawned || fail "dezuru not respawned"
wait_until 10 is_up lan || fail "lan not up after the respawn"

# Reload: the switch library's setup runs first, then dezuru re-reads.
mkdir -p /lib/network
echo 'setup_switch() { echo switch >>/tmp/switch.calls; }' >/lib/network/switch.sh
cat >>/etc/config/network <<'N'

config interface 'guest'
	option ifname 'lan1'
	option proto 'static'
	option ipaddr '192.168.9.1/24'
N
/etc/init.d/network reload
expect_eq "$?" 0 "reload"
expect_eq "$(cat /tmp/switch.calls)" switch "switch set-up on reload"
wait_until 10 is_up guest || fail "guest not up after reload"
rm /lib/network/switch.sh

# Stop: every interface down, the daemon gone; reload without it fails.
/etc/init.d/network stop
expect_eq "$?" 0 "stop"
gone() { ! hub -S list network.interface | grep -q .; }
wait_until 10 gone || fail "dezuru still on the bus"
expect_eq "$(addrs lan0)" "" "lan address after stop"
/etc/init.d/network reload >/dev/null 2>&1
expect_eq "$?" 1 "reload without the daemon"

# First boot: a random ULA prefix replaces "auto" once.
echo "config globals 'globals'
	option ula_prefix 'auto'" >>/etc/config/network
/etc/qconf-defaults/12_network-generate-ula
expect_eq "$?" 0 "ula script"
ula=$(qconf get network.globals.ula_prefix)
case $ula in
fd[0-9a-f][0-9a-f]:[0-9a-f][0-9a-f][0-9a-f][0-9a-f]:[0-9a-f][0-9a-f][0-9a-f][0-9a-f]::/48) ;;
*) fail "ula prefix '$ula'" ;;
esac
/etc/qconf-defaults/12_network-generate-ula
expect_eq "$(qconf get network.globals.ula_prefix)" "$ula" "ula kept on a second run"
EOF
