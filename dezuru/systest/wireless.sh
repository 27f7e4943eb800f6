# Wireless management: driver registration, set-up and teardown with the description, notify and its refusals, device attachment, process supervision and /sbin/wifi.
. "$QV_SRC/dezuru/systest/common.sh"
fx=$(mktemp -d /tmp/dezuru-wfx.XXXXXX)
trap 'rm -rf "$fx"' EXIT
cp "$QV_SRC/dezuru/systest/fixtures/twifi.sh" "$QV_BUILD/dezuru/dezuru_test_pidat" "$fx/"
export DEZURU_FIXTURES="$fx"
sandbox_run <<'EOF_INNER'
alive() { kill -0 "$1" 2>/dev/null; }
wstatus() { call network.wireless status; }
radio() { wstatus | jq -c ".$1 | $2"; }
radio_is() { [ "$(radio "$1" "$2")" = "$3" ]; }
count() { grep -c "^$1\$" /tmp/twifi.log; }
count_is() { [ "$(count "$1")" = "$2" ]; }
notify() { st network.wireless notify "$1"; }

mkdir -p /lib/dezuru/wireless /lib/wifi
cp /scratch/fixtures/twifi.sh /lib/dezuru/wireless/
# A legacy driver: its steps and hardware detection.
cat >/lib/wifi/leg.sh <<'S'
append DRIVERS "leg"
enable_leg() { echo "leg enable $1"; }
disable_leg() { echo "leg disable $1"; return 1; }
detect_leg() { return 1; }
S
# The driver library's key and encryption helpers.
(
	. /lib/dezuru/dezuru-wireless.sh
	while read -r key want; do
		expect_eq "$(prepare_key_wep "$key")" "$want" "wep key $key"
	done <<'T'
0123456789 0123456789
0123456789abcdef0123456789 0123456789abcdef0123456789
12345 3132333435
s:abcde 6162636465
abcde 6162636465
T
	while IFS='|' read -r enc ht want; do
		encryption=$enc enable_ht=$ht auth_type=
		wireless_vif_parse_encryption
		expect_eq "$wpa|$wpa_cipher|$wpa_pairwise|$auth_type" "$want" "encryption $enc ht=$ht"
	done <<'T'
none|0|0|||
psk|0|1|CCMP|CCMP|psk
psk2|0|2|CCMP|CCMP|psk
psk2+tkip|0|2|TKIP|TKIP|psk
psk2+tkip|1|2|CCMP TKIP|CCMP TKIP|psk
psk-mixed+tkip+ccmp|0|3|CCMP TKIP|CCMP TKIP|psk
sae|0|2|CCMP|CCMP|sae
sae-mixed|0|2|CCMP|CCMP|psk-sae
psk3-mixed|0|2|CCMP|CCMP|psk-sae
wpa2+gcmp|0|2|GCMP|GCMP|eap
wpa3|0|2|CCMP|CCMP|eap192
wpa3-mixed|0|2|CCMP|CCMP|eap-eap192
owe|0|2|CCMP|CCMP|owe
8021x|0|0|||eap
wep-shared|0|0|||wep
T
	encryption=wep-shared
	wireless_vif_parse_encryption
	expect_eq "$auth_mode_open $auth_mode_shared" "0 1" "shared wep"
) || exit 1

# The bus lets nobody call notify: the refusal is the daemon's own.
mkdir -p /usr/share/acl.d
echo '{"user":"nobody","access":{"network.wireless":{"methods":["notify"]}}}' >/usr/share/acl.d/nobody.json
start_hubd
veth lan0
write_network <<'N'
config interface 'lan'
	option type 'bridge'
	option ifname 'lan0'
	option proto 'static'
	option ipaddr '192.168.9.1'
	option netmask '255.255.255.0'

config interface 'guest'
	option proto 'static'
	option ipaddr '10.8.0.1'
	option netmask '255.255.255.0'
N
cat >/etc/config/wireless <<'W'
config wifi-device 'radio0'
	option type 'twifi'
	option mode 'wait'
	option channel '11'
	option hwmode '11ng'
	option htmode 'HT40+'
	option txpower '17'

config wifi-iface
	option device 'radio0'
	option mode 'ap'
	option ssid 'Home'
	option encryption 'psk2'
	option key 's3cr3t-k3y'
	option ifname 'wl0'
	option network 'lan'

config wifi-iface 'guestif'
	option device 'radio0'
	option mode 'ap'
	option ssid 'Guest'
	option ifname 'wl1'
	option network 'guest'
	option isolate '1'

config wifi-iface
	option device 'radio0'
	option mode 'ap'
	option disabled '1'
	option ifname 'wl9'

config wifi-iface
	option device 'nosuchradio'

config wifi-device 'radio1'
	option type 'twifi'
	option mode 'fail'

config wifi-device 'radio2'
	option type 'nodriver'

config wifi-device 'radio5'
	option type 'twifi'
	option channel 'abc'

config wifi-device 'radio3'
	option type 'leg'
	option disabled '1'
W
: >/tmp/twifi.log
start_dezuru

# Registration: the driver's options with the common ones and their datatypes.
expect_eq "$(call network.wireless get_validate '{"device":"radio0"}' | jq -c .radio0)" \
	'{"device":{"channel":"string","hwmode":"string","htmode":"string","noscan":"string","mode":"string","txpower":"uinteger","disabled":"bool"},"interface":{"mode":"string","ssid":"string","encryption":"string","key":"wpakey","ifname":"string","wds":"bool","disabled":"bool","network":"list(string)","isolate":"bool"}}' \
	"get_validate"
expect_eq "$(wstatus | jq -c 'keys')" '["radio0","radio1","radio5"]' "radios with a driver"
grep -q "device nosuchradio not found!" /tmp/dezuru.log || fail "unknown radio of a wifi-iface"

# The key reaches the driver on its standard input, never on a command line.
wait_until 10 grep -q "^setup radio0 wait" /tmp/twifi.log || fail "radio0 set-up not run"
expect_eq "$(radio radio0 '[.up, .pending]')" '[false,true]' "radio0 pending"
[ -z "$(pids s3cr3t-k3y)" ] || fail "key on a command line during the set-up"
touch /tmp/twifi.go
wait_until 10 radio_is radio0 .up true || fail "radio0 not up: $(cat /tmp/twifi.log)"
expect_eq "$(cat /tmp/twifi.key.wl0)" "s3cr3t-k3y" "key delivered"
[ -z "$(pids s3cr3t-k3y)" ] || fail "key on a command line"

# The set-up description: the channel prepared by the library, the bridge
# of the bridged interface only, no disabled interface.
d=/tmp/twifi.setup.radio0
expect_eq "$(jq -c '.config | [.channel, .auto_channel, .hwmode, .enable_ht, .htmode, .txpower]' $d)" \
	'[11,false,"g",true,"HT40+",17]' "prepared channel"
expect_eq "$(jq -c '.interfaces | [keys, .["0"].bridge, .["1"].bridge, .["1"].config.isolate]' $d)" \
	'[["0","1"],"br-lan",null,true]' "set-up description"
expect_eq "$(radio radio0 '[.interfaces[] | [.section, .ifname]]')" '[["@wifi-iface[0]","wl0"],["guestif","wl1"]]' \
	"radio0 interfaces"

# Attachment: a bridge member, and the device of a plain interface.
wait_until 10 test -e /sys/class/net/wl0/brport || fail "wl0 not in br-lan"
expect_eq "$(ip -j link show wl0 | jq -r '.[0].master')" br-lan "wl0 bridge"
wait_until 10 is_up guest || fail "guest not up on wl1"
expect_eq "$(status guest | jq -r .l3_device)" wl1 "guest device"

# A set-up that ends without reporting up: three retries, then it stays down.
wait_until 20 radio_is radio1 .retry_setup_failed true || fail "radio1 retries: $(cat /tmp/twifi.log)"
expect_eq "$(count 'setup radio1 fail')" 4 "set-ups of radio1"
expect_eq "$(radio radio1 '[.up, .pending]')" '[false,false]' "radio1 down"

# A channel the library refuses: no retry at all.
wait_until 10 radio_is radio5 .retry_setup_failed true || fail "radio5 not failed"
expect_eq "$(grep -c "Wireless device 'radio5' run setup handler" /tmp/dezuru.log)" 1 "set-ups of radio5"
grep -q "radio5 (.*): Device setup failed: INVALID_CHANNEL" /tmp/dezuru.log || fail "INVALID_CHANNEL not reported"

# notify: every refusal. The pid of another process tree, even from root,
# and any pid from a caller that is not root are refused.
sp=$(sed -n 's/^pid radio0 //p' /tmp/twifi.log | tail -n 1)
sleep 1000 &
other=$!
while read -r want msg what; do
	expect_eq "$(notify "$msg")" "$want" "$what"
done <<T
4 {"device":"nosuch","command":0} unknown radio
2 {"command":0} no radio
2 {"device":"radio0"} no command
2 {"device":"radio0","command":9} unknown command
6 {"device":"radio0","command":0} set up outside the set-up
2 {"device":"radio0","command":0,"interface":"0"} set up with an interface
4 {"device":"radio0","command":1,"interface":"7","data":{"ifname":"x"}} data of an unknown interface
2 {"device":"radio0","command":1,"interface":"0","data":{"ifname":"x"}} interface data set twice
2 {"device":"radio0","command":1,"data":{"phy":"x"}} radio data set twice
2 {"device":"radio0","command":2,"data":{"pid":1,"exe":"/bin/busybox"}} pid 1
2 {"device":"radio0","command":2,"data":{"pid":$sp}} no executable
6 {"device":"radio0","command":2,"data":{"pid":$other,"exe":"/bin/busybox"}} a process of another tree
6 {"device":"radio0","command":3} kill all while up
T
grep -q "pid $other refused, not a process of its set-up" /tmp/dezuru.log || fail "refusal of a foreign pid"
su -s /bin/sh nobody -c "hub call network.wireless notify '{\"device\":\"radio0\",\"command\":2,\"data\":{\"pid\":$sp,\"exe\":\"/bin/busybox\"}}'" >/dev/null 2>&1
expect_eq "$?" 6 "caller that is not root"
grep -q "pid $sp refused, the caller (uid 65534) is not root" /tmp/dezuru.log || fail "refusal of a caller that is not root"

# A required process dies and a new process takes its pid: the old one
# counts as gone, the radio is set up again, and the new process is left alone.
kill -9 "$sp"
# (the pid is free once the killed process is reaped)
wait_until 5 /scratch/fixtures/dezuru_test_pidat "$sp" /bin/sleep 1000 || fail "no process at pid $sp"
wait_until 10 grep -q "Wireless device 'radio0' pid $sp has terminated" /tmp/dezuru.log || fail "the new process was taken for the registered one"
wait_until 10 count_is 'setup radio0 wait' 2 || fail "radio0 not set up again"
wait_until 10 radio_is radio0 .up true || fail "radio0 not up again"
alive "$sp" || fail "the process that took the pid was signalled"
kill "$sp" "$other"

# One changed wifi-iface tears the whole radio down, with the description it
# was set up with, and sets it up with the new one.
: >/tmp/twifi.log
sed -i "s/option ssid 'Guest'/option ssid 'Guest2'/" /etc/config/wireless
expect_eq "$(st network reload)" 0 "reload"
wait_until 10 grep -q "^up radio0 0" /tmp/twifi.log || fail "radio0 not set up after the change"
expect_eq "$(head -n 1 /tmp/twifi.log)" "teardown radio0" "teardown first"
expect_eq "$(jq -r '.interfaces["1"].config.ssid' /tmp/twifi.teardown.radio0)" Guest "teardown description"
expect_eq "$(jq -r '.interfaces["1"].config.ssid' /tmp/twifi.setup.radio0)" Guest2 "set-up description"
wait_until 10 radio_is radio0 .up true || fail "radio0 up after the change"

# /sbin/wifi: down and up of one radio, the legacy steps, the other commands.
wifi down radio0 || fail "wifi down"
wait_until 10 radio_is radio0 '[.up,.autostart]' '[false,false]' || fail "radio0 not down"
wait_until 10 sh -c '! test -e /sys/class/net/wl0' || fail "wl0 left behind"
expect_eq "$(jq -c '[.data.phy, .interfaces["0"].data.ifname]' /tmp/twifi.teardown.radio0)" '["phy-radio0","wl0"]' \
	"teardown description with the reported data"
expect_eq "$(wifi up 2>&1)" "radio2(nodriver): Interface type not supported
'radio3' is disabled
leg disable radio3
radio3(leg): disable failed
radio2(nodriver): Interface type not supported
'radio3' is disabled
leg enable radio3" "wifi up"
wait_until 10 radio_is radio0 '[.up,.autostart]' '[true,true]' || fail "radio0 not up after wifi up"
wait_until 10 test -e /sys/class/net/wl0/brport || fail "wl0 not in br-lan after wifi up"
expect_eq "$(wifi status radio0 | jq -c '[keys, .radio0.up]')" '[["radio0"],true]' "wifi status"
expect_eq "$(wifi reload >/dev/null 2>&1; echo $?)" 0 "wifi reload"
while IFS='|' read -r args want first; do
	out=$(wifi $args 2>&1)
	expect_eq "$? $(echo "$out" | head -n 1)" "$want $first" "wifi $args"
done <<'T'
detect|1|WARNING: Wifi detect is deprecated. Use wifi config instead
help|1|Usage: /sbin/wifi [config|up|down|reload|status]
--help|1|Usage: /sbin/wifi [config|up|down|reload|status]
bogus|1|Usage: /sbin/wifi [config|up|down|reload|status]
config|0|leg: Detect failed
T

# Kill-all in the teardown answers only once a process that ignores SIGTERM is gone.
cat >>/etc/config/wireless <<'W'

config wifi-device 'radio4'
	option type 'twifi'
	option mode 'stubborn'
W
: >/tmp/twifi.log
hub call network reload
wait_until 10 radio_is radio4 .up true || fail "radio4 not up"
p4=$(sed -n 's/^pid radio4 //p' /tmp/twifi.log)
s4=$(sed -n 's/^stubborn radio4 //p' /tmp/twifi.log)
wifi down radio4
wait_until 10 grep -q "Wireless device 'radio4' pid $p4 has terminated" /tmp/dezuru.log || fail "radio4 sleep not signalled"
alive "$s4" || fail "the stubborn process ended"
! grep -q "^killed radio4" /tmp/twifi.log || fail "kill-all answered while a process remains"
expect_eq "$(radio radio4 .pending)" true "radio4 in teardown"
kill -9 "$s4"
wait_until 10 grep -q "^killed radio4 0" /tmp/twifi.log || fail "kill-all not answered"
wait_until 10 radio_is radio4 '[.up,.pending]' '[false,false]' || fail "radio4 not down"
# A cancelled set-up whose script does not end is killed after 10 s.
cat >>/etc/config/wireless <<'W'

config wifi-device 'radio6'
	option type 'twifi'
	option mode 'hang'
W
hub call network reload
wait_until 10 grep -q "^setup radio6 hang" /tmp/twifi.log || fail "radio6 set-up not run"
wifi down radio6
grep -q "Cancel wireless device 'radio6' setup" /tmp/dezuru.log || fail "radio6 set-up not cancelled"
expect_eq "$(radio radio6 .pending)" true "radio6 still setting up"
wait_until 15 radio_is radio6 .pending false || fail "radio6 set-up not killed"
[ -z "$(pids "twifi.sh twifi setup radio6")" ] || fail "radio6 script still running"
EOF_INNER
