#!/bin/sh
# The shipped hotplug scripts: per-device kernel settings, webcam motion, the wireless calibration file.
. "$QV_SRC/svcd/systest/common.sh"
sandbox_run <<'EOF2'
set +u
start_syslog

# net/00-sysctl on a real device of the sandbox's own network namespace.
ip link add qva type veth || fail "veth pair"
conf=/proc/sys/net/ipv4/conf
mkdir -p /etc/sysctl.d
cat >/etc/sysctl.d/10-dev.conf <<'C'
  net.ipv4.conf.qva.forwarding = 1
net.ipv4.conf.veth0.forwarding = 1
# net.ipv4.conf.qva.accept_redirects = 0
net.ipv4.conf.qva = 1
net.ipv4.conf.qvab.forwarding = 1
C
echo 'net.ipv4.conf.qva.rp_filter=2' >/etc/sysctl.conf
for dev in qva veth0; do echo 0 >$conf/$dev/forwarding; echo 1 >$conf/$dev/accept_redirects; done

# Other actions, and a device name that would match qva as a pattern, change nothing.
ACTION=remove DEVPATH=/devices/virtual/net/qva /sbin/hotplug-call net
ACTION=add DEVPATH=/devices/virtual/net/q.a /sbin/hotplug-call net
ACTION=add DEVPATH=/devices/virtual/net/q* /sbin/hotplug-call net
expect_eq "$(cat $conf/qva/forwarding $conf/qva/rp_filter | tr '\n' ' ')" "0 0 " "settings without a matching add"

ACTION=add DEVPATH=/devices/virtual/net/qva /sbin/hotplug-call net || fail "hotplug-call net"
expect_eq "$(cat $conf/qva/forwarding $conf/qva/rp_filter $conf/qva/accept_redirects | tr '\n' ' ')" "1 2 1 " "qva settings"
expect_eq "$(cat $conf/veth0/forwarding)" 0 "other device untouched"
wait_until 5 grep -q 'sysctl.*net.ipv4.conf.qva.rp_filter = 2' /tmp/messages || fail "sysctl output not logged: $(cat /tmp/messages)"

# usb/10-motion.
ACTION=add /sbin/hotplug-call usb
ACTION=motion /sbin/hotplug-call usb || fail "hotplug-call usb"
wait_until 5 grep -q 'webcam motion event' /tmp/messages || fail "motion not logged"
expect_eq "$(grep -c 'webcam motion event' /tmp/messages)" 1 "motion lines"

# firmware/10-rt2x00-eeprom on a fake flash.
mkdir -p /tmp/sysinfo /lib/firmware
fw=/lib/firmware/soc_wmac.eeprom
eeprom() { FIRMWARE=$1 ACTION=add SUBSYSTEM=firmware /sbin/hotplug-call firmware 2>&1; }

echo vazureva,vez33a >/tmp/sysinfo/board_name
expect_eq "$(eeprom other.bin)" "" "another firmware"
expect_eq "$(eeprom soc_wmac.eeprom)" "rt2x00 eeprom: Please define mtd-eeprom in vazureva,vez33a DTS file!" "board without a table row"
eeprom soc_wmac.eeprom >/dev/null && fail "failure reported as success"
[ -e $fw ] && fail "file left after a failure"

echo tiny-ac >/tmp/sysinfo/board_name
fp=/tmp/fp
mkdir -p $fp
cat >$fp/mtd <<'M'
dev:    size   erasesize  name
mtd0: 00030000 00010000 "u-boot"
mtd1: 00010000 00010000 "u-boot-env"
mtd2: 00010000 00010000 "factory"
M
printf 'bootdelay=1\000INIC_MAC_ADDR=00:0C:43:76:20:4F\000ethaddr=x\000' >/dev/mtdblock1
awk 'BEGIN { for (i = 0; i < 600; i++) printf "%c", 65 + i % 26 }' >/dev/mtdblock2
mount -o bind $fp /proc || fail "fake /proc"
out=$(eeprom soc_wmac.eeprom)
st=$?
umount /proc
expect_eq "$st $out" "0 " "tiny-ac"
expect_eq "$(stat -c %s $fw)" 512 "calibration size"
expect_eq "$(od -A n -t x1 -N 12 $fw | tr -d ' \n')" "41424344000c4376204f4b4c" "MAC at byte 4"
expect_eq "$(tail -c 502 $fw)" "$(dd if=/dev/mtdblock2 bs=1 skip=10 count=502 2>/dev/null)" "calibration data"

# An existing file is kept as it is.
echo keep >$fw
expect_eq "$(eeprom soc_wmac.eeprom)$(cat $fw)" keep "existing file"
rm $fw

# A missing partition or address fails with its own message.
sed -i '/factory/d' $fp/mtd
mount -o bind $fp /proc
out=$(eeprom soc_wmac.eeprom)
umount /proc
expect_eq "$out" "rt2x00 eeprom: no mtd device found for partition factory" "missing partition"
echo 'mtd2: 00010000 00010000 "factory"' >>$fp/mtd
printf 'bootdelay=1\000' >/dev/mtdblock1
mount -o bind $fp /proc
out=$(eeprom soc_wmac.eeprom)
umount /proc
expect_eq "$out" "rt2x00 eeprom: invalid wlan mac address" "no address"
[ -e $fw ] && fail "calibration without its address left behind"
EOF2
