#!/bin/sh
# MAC addresses from flash partitions and MAC arithmetic, against a fake /proc/mtd and flash devices.
. "$QV_SRC/svcd/systest/common.sh"
sandbox_run <<'EOF'
set +u
. /lib/functions/system.sh

# MAC arithmetic: function, arguments, want.
while IFS='|' read -r fn a b want; do
	if [ -n "$b" ]; then got=$($fn "$a" "$b"); else got=$($fn "$a"); fi
	expect_eq "$got" "$want" "$fn '$a' '$b'"
done <<'T'
macaddr_add|00:11:22:ff:ff:ff|1|00:11:22:00:00:00
macaddr_add|00:11:22:33:44:ff|1|00:11:22:33:45:00
macaddr_add|00:11:22:33:ff:ff|2|00:11:22:34:00:01
macaddr_add|00:11:22:00:00:00|-1|00:11:22:ff:ff:ff
macaddr_add|00:11:22:00:01:00|-1|00:11:22:00:00:ff
macaddr_add|AA:BB:CC:dd:ee:f0|0x10|AA:BB:CC:dd:ef:00
macaddr_add|00:11:22:33:44:55|08|00:11:22:33:44:5d
macaddr_add|00:11:22:33:44:55|16777216|00:11:22:33:44:55
macaddr_add|00:11:22:33:44|1|
macaddr_add|00:11:22:33:44:55|x|
macaddr_add|00:11:22:33:44:55|1;reboot|
macaddr_setbit_la|00:11:22:33:44:55||02:11:22:33:44:55
macaddr_setbit_la|fe:11:22:33:44:55||fe:11:22:33:44:55
macaddr_setbit_la|f0:11:22:33:44:55||f2:11:22:33:44:55
macaddr_setbit_la|zz:11:22:33:44:55||
macaddr_canonicalize|001122aabbcc||00:11:22:aa:bb:cc
macaddr_canonicalize|0:1:2:3:4:5||00:01:02:03:04:05
macaddr_canonicalize|00:11:22:33:44||
macaddr_canonicalize|00:11:22:33:44:55:66||
macaddr_canonicalize|"00-11-22-AA-BB-CC"||00:11:22:aa:bb:cc
macaddr_canonicalize|0011.22aa.bbcc||00:11:22:aa:bb:cc
macaddr_canonicalize|00 11 22 33 44 55||00:11:22:33:44:55
macaddr_canonicalize|001:122:aabbcc||
macaddr_canonicalize|00:11:22:33:44:5g||
macaddr_canonicalize|00:11:22:33:44:55 ||
macaddr_canonicalize|0:1:2:3:4:5:||00:01:02:03:04:05
macaddr_canonicalize|  00:11:22:33:44:555||
T
expect_eq "$(macaddr_2bin 00:11:22:ff:0a:80 | od -An -tx1 | tr -d ' ')" 001122ff0a80 "macaddr_2bin"
expect_eq "$(macaddr_2bin '%s%s%n:11:22:33:44:55' | wc -c)" 0 "macaddr_2bin of no address"

# A fake flash: /proc/mtd and the partitions' block devices.
mkdir -p /tmp/fp
cat >/tmp/fp/mtd <<'M'
dev:    size   erasesize  name
mtd0: 00030000 00010000 "u-boot"
mtd1: 00010000 00010000 "u-boot-env"
mtd2: 00010000 00010000 "factory"
mtd3: 00fb0000 00010000 "firmware"
M
{
	printf 'HDR\000\000\021\042\063\104\125\000ethaddr=00:0a:0b:0c:0d:0e\000'
	printf 'xethaddr=11:11:11:11:11:11\000lanaddr=ignored\000'
	head -c 200 /dev/zero
} >/dev/mtdblock2
off=$(wc -c </dev/mtdblock2)
printf '00-AA-BB-CC-DD-EE\0000:1:2:3:4:5\000\000\000\000\000\000\000' >>/dev/mtdblock2
printf 'bootdelay=1\000ethaddr=00:11:22:33:44:55\000ethaddr=00:11:22:33:44:66\000' >/dev/mtdblock1
cp /dev/mtdblock2 /dev/mtd2
mount -o bind /tmp/fp /proc || fail "fake /proc"

expect_eq "$(find_mtd_index factory)" 2 "find_mtd_index"
expect_eq "$(find_mtd_index u-boot)" 0 "find_mtd_index takes the whole quoted name"
expect_eq "$(find_mtd_index rootfs_data)" "" "find_mtd_index of a missing partition"
expect_eq "$(find_mtd_part factory)" /dev/mtdblock2 "find_mtd_part"
expect_eq "$(find_mtd_part rootfs_data)" "" "find_mtd_part of a missing partition"
expect_eq "$(find_mtd_chardev firmware)" /dev/mtd3 "find_mtd_chardev"
expect_eq "$(mtd_get_part_size firmware)" 16449536 "mtd_get_part_size"
expect_eq "$(mtd_get_part_size nosuch)" "" "mtd_get_part_size of a missing partition"

expect_eq "$(mtd_get_mac_binary factory 4)" 00:11:22:33:44:55 "mtd_get_mac_binary"
expect_eq "$(mtd_get_mac_binary factory 0x4)" 00:11:22:33:44:55 "mtd_get_mac_binary, hex offset"
expect_eq "$(get_mac_binary /dev/mtd2 3)" 00:00:11:22:33:44 "get_mac_binary"
expect_eq "$(get_mac_binary /dev/mtd2 65530 2>&1)" "" "get_mac_binary past the end"
expect_eq "$(get_mac_binary /nonexistent 0 2>&1 >/dev/null)" "get_mac_binary: file /nonexistent not found!" "get_mac_binary message"
expect_eq "$(get_mac_binary /nonexistent 0 2>/dev/null)" "" "get_mac_binary of a missing file prints nothing"

expect_eq "$(mtd_get_mac_ascii factory ethaddr)" 00:0a:0b:0c:0d:0e "mtd_get_mac_ascii"
expect_eq "$(mtd_get_mac_ascii u-boot-env ethaddr)" "" "mtd_get_mac_ascii with two matches"
expect_eq "$(mtd_get_mac_ascii factory 'eth.*')" "" "mtd_get_mac_ascii key is plain text"
expect_eq "$(mtd_get_mac_ascii nosuch ethaddr 2>&1)" "mtd_get_mac_ascii: partition nosuch not found!" "mtd_get_mac_ascii message"

expect_eq "$(mtd_get_mac_text factory "$off")" 00:aa:bb:cc:dd:ee "mtd_get_mac_text"
expect_eq "$(mtd_get_mac_text factory $((off + 18)))" 00:01:02:03:04:05 "mtd_get_mac_text, shorter text"
expect_eq "$(mtd_get_mac_text factory 2>&1)" "mtd_get_mac_text: offset missing!" "mtd_get_mac_text without offset"
expect_eq "$(mtd_get_mac_text nosuch 0 2>&1)" "mtd_get_mac_text: partition nosuch not found!" "mtd_get_mac_text message"

# A UBI volume through the flash helpers' lookup functions.
mkdir -p /lib/upgrade
cat >/lib/upgrade/nand.sh <<'N'
nand_find_ubi() { [ "$1" = ubi ] && echo ubi0; }
nand_find_volume() { [ "$1" = ubi0 ] && [ "$2" = factory ] && echo ubi0_3; }
N
cp /dev/mtdblock2 /dev/ubi0_3
expect_eq "$(CI_UBIPART=ubi mtd_get_mac_binary_ubi factory 4)" 00:11:22:33:44:55 "mtd_get_mac_binary_ubi"

# A directory-style /dev.
rm /dev/mtdblock1 /dev/mtdblock2 /dev/mtd2
mkdir /dev/mtdblock /dev/mtd
expect_eq "$(find_mtd_part factory)" /dev/mtdblock/2 "find_mtd_part with /dev/mtdblock/"
expect_eq "$(find_mtd_chardev factory)" /dev/mtd/2 "find_mtd_chardev with /dev/mtd/"
umount /proc
EOF
