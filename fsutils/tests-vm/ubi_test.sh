#!/bin/sh
# Inside a guest: a UBIFS store on a UBI volume of simulated NAND, across two
# boots, and a volume with a ubiblock device never taken as the store.
set -u
here=$(cd "$(dirname "$0")" && pwd)
fail=0
bad() { echo "FAIL: $*"; fail=1; }
modprobe mtdram total_size=32768 erase_size=64
for m in nandsim ubi ubifs mtdblock overlay squashfs; do modprobe "$m"; done
w=$(dirname "$QV_IMG")

ram=$(sed -n 's/^mtd\([0-9]*\):.*"mtdram test device"$/\1/p' /proc/mtd)
nand=$(sed -n 's/^mtd\([0-9]*\):.*NAND.*$/\1/p' /proc/mtd | head -n 1)
mtdpart add /dev/mtd$ram rootfs 0 25165824
root=$(sed -n 's/^mtd\([0-9]*\):.*"rootfs"$/\1/p' /proc/mtd)
flash_erase -q /dev/mtd$root 0 0
dd if="$QV_IMG" of=/dev/mtdblock$root bs=64k 2>/dev/null || { echo "FAIL: the root image does not fit its partition"; exit 1; }
ubiformat -q -y /dev/mtd$nand
ubiattach -m "$nand" > /dev/null || { echo "FAIL: ubiattach"; exit 1; }

boot() {
	cat > "$w/$1.sh"
	sh "$here/boot.sh" /dev/mtdblock$root "$w/$1.sh" > "$w/$1.out" 2>&1
	dmesg -c 2>/dev/null | grep -E 'rootfs_mount|flashreset' >> "$w/$1.out"
	sed "s/^/$1: /" "$w/$1.out"
}
ok() { grep -qx "ok $2" "$w/$1.out" || bad "$1: $2"; }

# A volume holding the root (it has a ubiblock device) is never the store.
ubimkvol /dev/ubi0 -N rootfs_data -s 4MiB > /dev/null
if ubiblock -c /dev/ubi0_0 2>/dev/null; then
	boot blockdev <<'B'
PREINIT=1 /sbin/rootfs_mount done; echo "ok done $?"
B
	ok blockdev "done 255"
	ubiblock -r /dev/ubi0_0
else
	echo "ubiblock not in this kernel: that case is skipped"
fi
ubirmvol /dev/ubi0 -N rootfs_data
ubimkvol /dev/ubi0 -N rootfs_data -s 8MiB > /dev/null

boot first <<'B'
PREINIT=1 /sbin/rootfs_mount; echo "rootfs_mount $?"
grep -q ' /overlay ubifs ' /proc/mounts && echo "ok ubifs"
echo kept > /etc/first-boot
PREINIT=1 /sbin/rootfs_mount done; echo "done $?"
[ "$(readlink /overlay/.fs_state)" = 2 ] && echo "ok ready"
B
for c in ubifs ready; do ok first $c; done
boot second <<'B'
PREINIT=1 /sbin/rootfs_mount
grep -q ' /overlay ubifs ' /proc/mounts && echo "ok ubifs"
[ "$(cat /etc/first-boot 2>&1)" = kept ] && echo "ok file"
B
for c in ubifs file; do ok second $c; done
exit $fail
