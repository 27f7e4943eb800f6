#!/bin/sh
# Inside a guest: the rootdisk driver, a squashfs root on a loop device with
# its data area behind it, in a private mount namespace; the area formatted
# once by size, reused afterwards, and never formatted when it cannot be read.
# (This machine's kernel fails writes through a loop device stacked on one
# that holds a mounted file system, which is how the driver reaches the area.)
set -u
fail=0
bad() { echo "FAIL: $*"; fail=1; }
tmp=$(mktemp -d)
loops=
cleanup() {
	for l in $loops; do
		for d in $(losetup -n -O NAME -j "$l" 2>/dev/null); do losetup -d "$d"; done
		losetup -d "$l" 2>/dev/null
	done
	rm -rf "$tmp"
}
trap cleanup EXIT

# The staged root with the file-system creators the driver calls.
cp -a "$QV_ROOT" "$tmp/root"
mkdir -p "$tmp/root/lib/x86_64-linux-gnu"
for b in mkfs.ext4 mkfs.f2fs; do
	cp "$(command -v $b)" "$tmp/root/usr/sbin/"
	ldd "$(command -v $b)" | awk '/=> \//{print $3}' | while read -r l; do
		[ -e "$tmp/root$l" ] || cp -L "$l" "$tmp/root/lib/x86_64-linux-gnu/"
	done
done
mksquashfs "$tmp/root" "$tmp/img" -noappend -quiet > /dev/null || { echo "FAIL: mksquashfs"; exit 1; }
sq=$(stat -c %s "$tmp/img")
offset=$(( (sq + 65535) / 65536 * 65536 ))

# run DISK: `rootfs_mount done` with the squashfs on DISK as the root; prints
# its status and the overlay state.
run() {
	unshare -m --propagation private sh -c '
		n=$(mktemp -d)
		mount -t squashfs -o ro "$1" "$n" || exit 1
		mount -t proc proc "$n/proc"
		mount --rbind /dev "$n/dev"
		mount -t tmpfs tmp "$n/tmp"
		mount -t tmpfs ovl "$n/overlay"
		chroot "$n" /sbin/rootfs_mount done 2>>"$2"
		echo "status $? state $(readlink "$n/overlay/.fs_state")"
	' run "$1" "$tmp/log"
}
data_loop() { losetup -n -O NAME -j "$1" | head -n 1; }

# MiB behind the squashfs, the type made, the status.
while read -r mib type; do
	cp "$tmp/img" "$tmp/disk$mib"
	truncate -s $((offset + mib * 1048576)) "$tmp/disk$mib"
	dev=$(losetup -f --show "$tmp/disk$mib") || { bad "no loop device"; continue; }
	loops="$loops $dev"
	got=$(run "$dev")
	[ "$got" = "status 0 state 2" ] || bad "$mib MiB: $got"
	dl=$(data_loop "$dev")
	[ -n "$dl" ] || { bad "$mib MiB: no loop for the data area"; continue; }
	[ "$(losetup -n -O OFFSET "$dl" | tr -d ' ')" = "$offset" ] || bad "$mib MiB: data area not at $offset"
	[ "$(blkid -p -o value -s TYPE "$dl")" = "$type" ] || bad "$mib MiB: not $type: $(blkid -p "$dl")"
	[ "$(blkid -p -o value -s LABEL "$dl")" = rootfs_data ] || bad "$mib MiB: label"
	uuid=$(blkid -p -o value -s UUID "$dl")
	# A second start reuses the loop device and the file system.
	got=$(run "$dev")
	[ "$got" = "status 0 state 2" ] || bad "$mib MiB, again: $got"
	[ "$(losetup -n -O NAME -j "$dev" | wc -l)" = 1 ] || bad "$mib MiB: a second loop device"
	[ "$(blkid -p -o value -s UUID "$dl")" = "$uuid" ] || bad "$mib MiB: formatted again"
done <<'CASES'
80 ext4
150 f2fs
CASES

# No readable data area behind the squashfs: an error, and nothing is formatted.
cp "$tmp/img" "$tmp/short"
truncate -s "$offset" "$tmp/short"
dev=$(losetup -f --show "$tmp/short") && loops="$loops $dev"
got=$(run "$dev")
[ "$got" = "status 255 state " ] || bad "unreadable area: $got"
[ "$(stat -c %s "$tmp/short")" = "$offset" ] || bad "unreadable area: the disk changed"
# At preinit the same unreadable store gives a tmpfs overlay, and so does a
# store that identifies as ext4 but does not mount.
cat > "$tmp/start.sh" <<'B'
PREINIT=1 /sbin/rootfs_mount 2>/dev/null
grep -q '^overlayfs:/tmp/root / ' /proc/mounts && echo "ok tmpfs"
B
boot() { sh "$QV_SRC/fsutils/tests-vm/boot.sh" "$1" "$tmp/start.sh" 2>&1; }
got=$(boot "$dev")
[ "$got" = "ok tmpfs" ] || bad "unreadable area at preinit: $got"
cp "$tmp/img" "$tmp/broken"
truncate -s $((offset + 16 * 1048576)) "$tmp/broken"
printf '\123\357' | dd of="$tmp/broken" bs=1 seek=$((offset + 0x438)) conv=notrunc 2>/dev/null
dev=$(losetup -f --show "$tmp/broken") && loops="$loops $dev"
dmesg -c > /dev/null
got=$(boot "$dev")
[ "$got" = "ok tmpfs" ] || bad "store that does not mount: $got"
dmesg | grep -q 'failed to mount -t ext4' && dmesg | grep -q 'changes will not persist' ||
	bad "store that does not mount: no warning: $(dmesg | grep rootfs_mount)"
[ $fail = 0 ] || cat "$tmp/log"
exit $fail
