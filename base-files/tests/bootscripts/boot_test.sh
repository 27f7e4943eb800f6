#!/bin/sh
# The boot script on a fresh tree: run-time directories, the factory configuration, the one-time scripts once, the checksums recorded.
. "$QV_SRC/svcd/systest/common.sh"
sandbox_run <<'IN'
start_syslog
start_all
ip link add eth0 type veth peer name peer0 || fail "no veth eth0"
mkdir -p /tmp/sysinfo
echo vazureva,vez33a >/tmp/sysinfo/board_name
rm -f /etc/config/network /etc/config/system
# One script that succeeds and one that fails, besides the shipped ones.
echo 'echo ran >>/tmp/ok.runs' >/etc/qconf-defaults/90_ok
echo 'echo ran >>/tmp/bad.runs; false' >/etc/qconf-defaults/91_bad

/etc/init.d/boot boot || fail "boot"
for d in /var/run /var/log /var/lock /var/state /var/tmp; do
	[ -d $d ] || fail "no $d"
done
expect_eq "$(stat -c %a /tmp/.qconf)" 700 "/tmp/.qconf mode"
expect_eq "$(readlink /tmp/resolv.conf)" /tmp/resolv.conf.auto "resolv.conf link"
[ -f /var/log/wtmp ] && [ -f /var/log/lastlog ] || fail "no wtmp or lastlog"
expect_eq "$(qconf get system.@system[0].hostname)" Quorvel "generated host name"
expect_eq "$(qconf get network.lan.ipaddr)" 192.168.1.1 "generated lan address"
[ -e /etc/qconf-defaults/90_ok ] && fail "a succeeding one-time script stayed"
[ -e /etc/qconf-defaults/91_bad ] || fail "a failing one-time script went"
[ -z "$(qconf changes)" ] || fail "changes left uncommitted"
grep -q 'one-time script 91_bad failed' /tmp/messages || fail "the failure is not logged"
for p in network system dhcp; do
	grep -q "/$p\$" /var/run/config.md5 || fail "no checksum of $p"
done

# The next boot keeps the saved configuration and runs only what failed.
qconf set system.@system[0].hostname=Saved && qconf commit
/etc/init.d/boot boot || fail "second boot"
expect_eq "$(qconf get system.@system[0].hostname)" Saved "saved host name"
expect_eq "$(cat /tmp/ok.runs)" ran "runs of the succeeding script"
expect_eq "$(grep -c . /tmp/bad.runs)" 2 "runs of the failing script"
IN
