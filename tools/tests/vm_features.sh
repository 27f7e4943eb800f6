#!/bin/sh
# Inside a guest: the kernel features the VM tests rely on, beyond the modules loaded for it.
set -e
fail() { echo "FAIL: $*" >&2; exit 1; }
ip=/usr/sbin/ip
$ip link add d0 type dummy
$ip link add link d0 name d0.5 type vlan id 5 || fail "no VLAN on a dummy"
$ip link add br0 type bridge vlan_filtering 1 || fail "no VLAN-filtering bridge"
$ip link set d0 master br0
/usr/sbin/bridge vlan add dev d0 vid 7 pvid untagged || fail "no bridge VLAN with a PVID"
$ip link add gre1 type gre remote 192.0.2.1 local 192.0.2.2 || fail "no GRE tunnel"
$ip link add ipip1 type ipip remote 192.0.2.1 local 192.0.2.2 || fail "no IPIP tunnel"
$ip link add sit1 type sit remote 192.0.2.1 local 192.0.2.2 || fail "no SIT tunnel"
$ip link add vti1 type vti remote 192.0.2.1 local 192.0.2.2 || fail "no VTI tunnel"
$ip -6 tunnel add ip6t1 mode ip6ip6 remote 2001:db8::1 local 2001:db8::2 || fail "no ip6 tunnel"
[ -c /dev/ppp ] || fail "no /dev/ppp"
[ -c /dev/watchdog ] || fail "no /dev/watchdog"
grep -q mtdram /proc/mtd || fail "no mtdram in /proc/mtd"
grep -q 'NAND' /proc/mtd || fail "no nandsim in /proc/mtd"
[ "$(ls /sys/class/ieee80211 | wc -l)" -ge 2 ] || fail "fewer than two simulated radios"
grep -qw jffs2 /proc/filesystems && grep -qw ubifs /proc/filesystems || fail "no JFFS2 or UBIFS"
/usr/sbin/iptables-legacy -t nat -S >/dev/null || fail "no legacy nat table"
echo "vm features: ok"
