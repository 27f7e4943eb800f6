#!/bin/sh
# Inside a guest with two simulated radios: phy0/wlan0 an access point, phy1/wlan1 its station.
set -u
here=$(cd "$(dirname "$0")" && pwd)
build=$QV_BUILD
fail() { echo "FAIL: $*" >&2; exit 1; }
ip=/usr/sbin/ip
# A third radio for a scan of the kernel's own, without a station daemon.
sh "$QV_SRC/tools/vm/need-module" mac80211_hwsim radios=3 || exit $?
phy0=$(cat /sys/class/net/wlan0/phy80211/name) || fail "no wlan0"
phy1=$(cat /sys/class/net/wlan1/phy80211/name) || fail "no wlan1"

mkdir -p /var/run /etc/config /usr/share/libradioinfo /var/run/wpa_supplicant
# The access point's file where the backend looks for it; the passphrase
# lives only in the daemons' files, never on a command line.
cat > /var/run/hostapd-$phy0.conf <<X
interface=wlan0
driver=nl80211
ssid=quorvel-test
hw_mode=g
channel=6
wpa=2
wpa_key_mgmt=WPA-PSK
wpa_pairwise=CCMP
wpa_passphrase=not-a-real-secret
X
cat > /tmp/sta.conf <<X
ctrl_interface=/var/run/wpa_supplicant
network={
	ssid="quorvel-test"
	psk="not-a-real-secret"
	key_mgmt=WPA-PSK
	proto=RSN
	pairwise=CCMP
}
X
/usr/sbin/hostapd -B -P /tmp/hostapd.pid /var/run/hostapd-$phy0.conf >/tmp/hostapd.log 2>&1 || { cat /tmp/hostapd.log; fail "hostapd"; }
/usr/sbin/wpa_supplicant -B -i wlan1 -c /tmp/sta.conf -P /tmp/wpas.pid >/tmp/wpas.log 2>&1 || { cat /tmp/wpas.log; fail "wpa_supplicant"; }
n=0
until /usr/sbin/wpa_cli -i wlan1 status 2>/dev/null | grep -q '^wpa_state=COMPLETED'; do
	n=$((n + 1))
	[ $n -lt 200 ] || { cat /tmp/hostapd.log /tmp/wpas.log; fail "station never associated"; }
	/bin/busybox usleep 100000
done

# A radio section of the wireless configuration and a hardware table whose
# wildcard row wins.
cat > /etc/config/wireless <<X
config wifi-device 'radio0'
	option type 'mac80211'
	option phy '$phy0'

config wifi-device 'radio7'
	option type 'other'
	option phy '$phy1'
X
cat > /usr/share/libradioinfo/hardware.txt <<X
# comment line
0x14c3 0x7662 0x14c3 0x7662 0 0 "MediaTek" "MT76x2E"
0xffff 0xffff 0xffff 0xc3a2 10 -2 "Ubiquiti" "PicoStation2 HP"
0xffff 0xffff 0xffff 0xffff 3 0 "Any" "Radio"
0x1234 0x5678 0x1234 0x5678 0 0 "Late" "Exact"
X

export LUA_CPATH="$build/radioinfo/?.so"
export AP_MAC=$(cat /sys/class/net/wlan0/address | tr a-f A-F)
export STA_MAC=$(cat /sys/class/net/wlan1/address | tr a-f A-F)
export PHY0=$phy0
/usr/bin/lua5.1 "$here/radioinfo_guest.lua" || fail "Lua checks"

# Survey and the radio lookup, outside the binding.
probe=$build/radioinfo/radioinfo_probe
$probe survey wlan1 | grep -q "^2437 " || fail "no survey entry for 2437 MHz: $($probe survey wlan1)"
[ "$($probe lookup_phy radio0)" = "$phy0" ] || fail "lookup_phy radio0"
$probe lookup_phy radio7 >/dev/null && fail "radio7 is not of type mac80211"
$probe type nosuch0 >/dev/null && fail "a missing interface has a backend"
[ "$($probe type wlan0)" = nl80211 ] || fail "wlan0 not nl80211"
# Hardware rows: the first match wins, 0xffff matches anything.
while IFS='|' read -r id want; do
	got=$($probe hardware "$id")
	[ "$got" = "$want" ] || fail "hardware $id: '$got', not '$want'"
done <<X
14c3:7662:14c3:7662|MediaTek|MT76x2E|0|0
168c:0027:168c:c3a2|Ubiquiti|PicoStation2 HP|10|-2
1234:5678:1234:5678|Any|Radio|3|0
X
rm /usr/share/libradioinfo/hardware.txt
$probe hardware 14c3:7662:14c3:7662 && fail "a hardware entry without the table"
# The wpa_supplicant key never reaches a command line.
grep -l "not-a-real-secret" /proc/[0-9]*/cmdline 2>/dev/null && fail "passphrase on a command line"
echo "radioinfo: ok"
