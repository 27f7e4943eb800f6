#!/bin/sh
# The one-time scripts of /etc/qconf-defaults run the way the boot script runs them: once each, deleted when they succeed, kept when they fail.
. "$QV_SRC/svcd/systest/common.sh"
sandbox_run <<'IN'
set +u

# The boot script's own step runs the one-time scripts (sourcing the script
# only defines its functions).
. /etc/init.d/boot

start_syslog
ip link add eth0 type veth peer name peer0 || fail "no veth eth0"
ip link set eth0 address 02:11:22:aa:bb:ff || fail "eth0 address"
mkdir -p /tmp/sysinfo
echo vazureva,vez33a >/tmp/sysinfo/board_name
config_generate || fail "config_generate"
cp -a /etc/qconf-defaults /tmp/defaults

# What the scripts work on: a root hash left in passwd, a package that
# needs a user, the DHCP server's LAN section; no web interface package yet.
sed -i 's/^root:x:/root:$1$salt$hash:/' /etc/passwd
mkdir -p /usr/lib/pkgmgr/info
printf 'Package: svc\nRequire-User: svc=501:svc=502\n' >/usr/lib/pkgmgr/info/svc.control
printf "config dhcp 'lan'\n\toption interface 'lan'\n" >/etc/config/dhcp
printf 'NAME="Quorvel"\nHOME_URL="https://www.example.net/quorvel/"\n' >/usr/lib/os-release
ln -sf ../usr/lib/os-release /etc/os-release

qconf_apply_defaults || fail "first run"
expect_eq "$(ls /etc/qconf-defaults)" "30_tavi-theme-bootstrap
50_tavi-mod-admin-full" "scripts kept after the first run"
expect_eq "$(grep ^root: /etc/passwd)" "root:x:0:0:root:/root:/bin/ash" "root in passwd"
expect_eq "$(grep ^root: /etc/shadow)" 'root:$1$salt$hash:0:0:99999:7:::' "root in shadow"
expect_eq "$(stat -c %a /etc/shadow)" 600 "shadow mode"
grep -q 'migrate-shadow: Moving root password hash into shadow database' /tmp/messages || fail "no migration log line"
expect_eq "$(grep ^svc: /etc/passwd)" "svc:x:501:502:svc:/var/run/svc:/bin/false" "package user"
expect_eq "$(grep ^svc: /etc/group)" "svc:x:502:svc" "package group"
for row in qdhcpd=qdhcpd qdhcpd.maindhcp=0 qdhcpd.leasefile=/tmp/hosts/qdhcpd \
	qdhcpd.leasetrigger=/usr/sbin/qdhcpd-update qdhcpd.loglevel=4 \
	lan.dhcpv6=server lan.ra=server lan.interface=lan; do
	expect_eq "$(qconf -q get "dhcp.${row%%=*}")" "${row#*=}" "dhcp.${row%%=*}"
done
[ -z "$(qconf changes)" ] || fail "changes left staged"

# With the web interface's package in place the two left run and go.
printf "config core 'main'\n\toption lang 'auto'\nconfig internal 'themes'\n" >/etc/config/tavi
qconf_apply_defaults || fail "second run"
expect_eq "$(ls /etc/qconf-defaults)" "" "scripts left after the second run"
for row in themes.Bootstrap=/tavi-static/bootstrap main.mediaurlbase=/tavi-static/bootstrap \
	diag=internal diag.dns=www.example.net diag.ping=www.example.net diag.route=www.example.net; do
	expect_eq "$(qconf -q get "tavi.${row%%=*}")" "${row#*=}" "tavi.${row%%=*}"
done
qconf_apply_defaults || fail "run with nothing left"

# Run again: a saved diagnostics section and DHCP server section stay, and
# a migrated password is not touched again.
cp /tmp/defaults/* /etc/qconf-defaults/
qconf set tavi.diag.dns=saved.example && qconf set dhcp.qdhcpd.loglevel=7 && qconf commit || fail "saving changes"
shadow=$(cat /etc/shadow)
qconf_apply_defaults || fail "run over saved sections"
expect_eq "$(qconf get tavi.diag.dns)" saved.example "saved diagnostics host"
expect_eq "$(qconf get dhcp.qdhcpd.loglevel)" 7 "saved DHCP server section"
expect_eq "$(cat /etc/shadow)" "$shadow" "shadow after a second migration"
expect_eq "$(grep -c ^svc: /etc/passwd)" 1 "package user added once"

# A board with a vendor header over its kernel, on a kernel without IPv6: the
# header fixed over the kernel partition's size; no DHCPv6 server, and a
# package of its own for it.
umount -l /proc || fail "umount /proc"
printf 'dev:    size   erasesize  name\nmtd3: 001c0000 00010000 "kernel"\n' >/proc/mtd
printf '#!/bin/sh\necho "$@" >>/tmp/mtd.calls\n' >/sbin/mtd && chmod 755 /sbin/mtd
echo dir-645 >/tmp/sysinfo/board_name
rm -f /etc/config/dhcp
cp /tmp/defaults/09_fix-checksum /tmp/defaults/qdhcpd.defaults /etc/qconf-defaults/
qconf_apply_defaults || fail "run on dir-645"
expect_eq "$(cat /tmp/mtd.calls)" "-c 0x1c0000 fixseama firmware" "mtd call"
expect_eq "$(qconf get dhcp.qdhcpd.maindhcp)" 0 "qdhcpd section in a new dhcp package"
qconf -q get dhcp.lan.ra && fail "lan options without a lan section"
expect_eq "$(ls /etc/qconf-defaults)" "" "scripts left on dir-645"
# The mode follows the kernel, given a LAN section to carry it.
printf "config dhcp 'lan'\n" >/etc/config/dhcp
cp /tmp/defaults/qdhcpd.defaults /etc/qconf-defaults/
qconf_apply_defaults || fail "run without IPv6"
expect_eq "$(qconf get dhcp.lan.dhcpv6)/$(qconf get dhcp.lan.ra)" disabled/disabled "DHCPv6 mode without IPv6"
IN
