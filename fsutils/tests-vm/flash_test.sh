#!/bin/sh
# Inside a guest: first boot on the erase marker, the switch to JFFS2, later
# boots, an interrupted first boot, a factory reset, and partition names.
set -u
here=$(cd "$(dirname "$0")" && pwd)
fail=0
bad() { echo "FAIL: $*"; fail=1; }
for m in mtdram mtdblock jffs2 overlay squashfs loop; do modprobe "$m" total_size=32768 erase_size=64 2>/dev/null || modprobe "$m"; done
mtd=/dev/mtd0
# The root on flash too, as on the board: a root on a block disk would
# make the store the data area behind it.
mtdpart add $mtd rootfs 0 25165824
mtdpart add $mtd my_rootfs_data 25165824 1048576
mtdpart add $mtd rootfs_data 26214400 4194304
grep -q '"rootfs_data"' /proc/mtd || { echo "FAIL: no partitions: $(cat /proc/mtd)"; exit 1; }
data=$(sed -n 's/^mtd\([0-9]*\):.*"rootfs_data"$/\1/p' /proc/mtd)
other=$(sed -n 's/^mtd\([0-9]*\):.*"my_rootfs_data"$/\1/p' /proc/mtd)
root=$(sed -n 's/^mtd\([0-9]*\):.*"rootfs"$/\1/p' /proc/mtd)
flash_erase -q /dev/mtd$root 0 0
dd if="$QV_IMG" of=/dev/mtdblock$root bs=64k 2>/dev/null || { echo "FAIL: the root image does not fit its partition"; exit 1; }
flash_erase -q /dev/mtd$data 0 0
flash_erase -q /dev/mtd$other 0 0
# Erased flash: the stock kernel's JFFS2 does not take the erase marker as
# empty flash, so the first boot starts from erased blocks (identified as
# nothing usable: the same tmpfs overlay and the same switch at done).
w=$(dirname "$QV_IMG")

boot() {  # name, then the script run inside on stdin
	cat > "$w/$1.sh"
	sh "$here/boot.sh" /dev/mtdblock$root "$w/$1.sh" > "$w/$1.out" 2>&1
	dmesg -c 2>/dev/null | grep -E 'rootfs_mount|flashreset|flashmark' >> "$w/$1.out"
	sed "s/^/$1: /" "$w/$1.out"
}
ok() { grep -qx "ok $2" "$w/$1.out" || bad "$1: $2"; }

# First boot: tmpfs overlay on the marker, then done moves to the store.
boot first <<'B'
PREINIT=1 /sbin/rootfs_mount; echo "rootfs_mount $?"
grep -q '^overlayfs:/tmp/root / ' /proc/mounts && echo "ok tmpfs"
echo kept > /etc/first-boot
PREINIT=1 /sbin/rootfs_mount done; echo "done $?"
grep -q ' /overlay jffs2 ' /proc/mounts && echo "ok jffs2"
[ "$(readlink /overlay/.fs_state)" = 2 ] && echo "ok ready"
[ "$(cat /etc/first-boot)" = kept ] && echo "ok file"
B
for c in tmpfs jffs2 ready file; do ok first $c; done

# Second boot: the store directly, its files in place.
boot second <<'B'
PREINIT=1 /sbin/rootfs_mount; echo "rootfs_mount $?"
grep -q ' /overlay jffs2 ' /proc/mounts && echo "ok jffs2"
[ "$(cat /etc/first-boot 2>&1)" = kept ] && echo "ok file"
/sbin/rootfs_mount done; [ "$(readlink /overlay/.fs_state)" = 2 ] && echo "ok ready"
PREINIT=1 /sbin/flashreset -y; echo "flashreset $?"
[ "$(readlink /overlay/.fs_state)" = 1 ] && echo "ok pending"
B
for c in jffs2 file ready pending; do ok second $c; done

# After the reset: a clean store.
boot third <<'B'
PREINIT=1 /sbin/rootfs_mount
[ ! -e /etc/first-boot ] && echo "ok clean"
echo junk > /etc/junk
# An interrupted first boot: done never runs, the state stays pending.
ln -sfn 1 /overlay/.fs_state.new && mv -f /overlay/.fs_state.new /overlay/.fs_state
B
ok third clean
boot fourth <<'B'
PREINIT=1 /sbin/rootfs_mount
[ ! -e /etc/junk ] && echo "ok wiped"
B
ok fourth wiped

# flashmark writes only the marker; the next boot is on tmpfs again.
boot fifth <<'B'
cd /sbin && PATH=/sbin:/bin:/usr/sbin:/usr/bin PREINIT=1 flashmark -y; echo "flashmark $?"
B
[ "$(od -An -tx1 -N4 /dev/mtdblock$data | tr -d ' ')" = deadc0de ] || bad "flashmark: no marker"
boot sixth <<'B'
PREINIT=1 /sbin/rootfs_mount
grep -q '^overlayfs:/tmp/root / ' /proc/mounts && echo "ok tmpfs"
B
ok sixth tmpfs

# A label that only ends in the name is another partition: never found, never marked.
mtdpart del $mtd "$data"
flash_erase -q /dev/mtd$other 0 0
boot names <<'B'
PREINIT=1 /sbin/rootfs_mount done; echo "ok done $?"
/sbin/flashreset -y 2>&1; echo "ok reset $?"
cd /sbin && flashmark -y; echo "ok mark $?"
B
ok names "done 255"
ok names "reset 255"
ok names "mark 255"
[ "$(od -An -tx1 -N4 /dev/mtdblock$other | tr -d ' ')" = ffffffff ] || bad "my_rootfs_data was written"

# fixup-mac-address on the factory partition of a board that keeps its address there.
mtdpart add $mtd factory 30408704 1048576
fac=$(sed -n 's/^mtd\([0-9]*\):.*"factory"$/\1/p' /proc/mtd)
flash_erase -q /dev/mtd$fac 0 0
boot mac <<'B'
at() { od -An -tx1 -j 57344 -N6 "$(. /lib/functions.sh; find_mtd_part factory)" | tr -d ' \n'; }
mkdir -p /tmp/sysinfo
echo generic > /tmp/sysinfo/board_name
out=$(fixup-mac-address -y 2>&1); [ "$? $out" = "1 Unsupported board" ] && echo "ok unsupported"
echo mqmaker,witi-512m > /tmp/sysinfo/board_name
out=$(fixup-mac-address 12:34 2>&1); [ "$?" = 1 ] && [ "$out" = "Unknown option/argument '12:34'
Usage: /sbin/fixup-mac-address [-y] [<macaddr>]" ] && echo "ok usage"
# Erased flash: only the question before writing.
out=$(echo y | fixup-mac-address 02:aa:bb:cc:dd:0e); [ "$(at)" = 02aabbccdd0e ] && echo "ok written"
case "$out" in *Current*) ;; *"New MAC address: 02:aa:bb:cc:dd:0e"*Done) echo "ok one question" ;; esac
# A stored address: "n" keeps it.
echo n | fixup-mac-address 06:00:00:00:00:01 > /dev/null; [ "$(at)" = 02aabbccdd0e ] && echo "ok kept"
# A random address is locally administered unicast.
fixup-mac-address -y > /dev/null; b=$(at | cut -c1-2); [ $((0x$b & 3)) = 2 ] && [ "$(at)" != 02aabbccdd0e ] && echo "ok random"
B
for c in unsupported usage written "one question" kept random; do ok mac "$c"; done
exit $fail
