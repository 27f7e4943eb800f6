#!/bin/sh
# tools_test: the image tools' refusals, their outputs against xz, and the root choice of the build
. "$QV_SRC/loader/tests/common.sh"
qvimage=$L/qvimage

# refuse CMD... : exit status 1, one line on stderr, the output left as it was
refuse() {
	msg=$1
	shift
	echo keep > "$t/out"
	if "$qvimage" "$@" 2> "$t/err"; then
		fail "qvimage $1 accepted"
		return
	fi
	[ "$(cat "$t/err")" = "qvimage: $msg" ] || fail "qvimage $1: $(cat "$t/err")"
	[ "$(cat "$t/out")" = keep ] || fail "qvimage $1 touched its output"
	[ ! -e "$t/out.tmp" ] || fail "qvimage $1 left a temporary file"
}

head -c 16385 /dev/zero > "$t/big.dtb"
printf '\320\015\376\355' | dd of="$t/big.dtb" conv=notrunc status=none
refuse "device tree of 16385 bytes does not fit the 16384-byte slot" dtb "$img/kernel.raw" "$t/big.dtb" "$t/out"
# blob MAGIC_AND_SIZE TEXT: a blob header (magic, big-endian total size) and a body
blob() {
	printf "$1"
	head -c 56 /dev/zero
	printf '%s' "$2"
}
blob '\320\015\376\355\000\000\100\001' '' > "$t/long.dtb"
refuse "device tree header gives 16385 bytes, more than the 16384-byte slot" dtb "$img/kernel.raw" "$t/long.dtb" "$t/out"
blob '\320\015\376\355\000\000\001\000' '' > "$t/short.dtb"
refuse "device tree header gives 256 bytes, the blob holds 64" dtb "$img/kernel.raw" "$t/short.dtb" "$t/out"
blob '\320\015\376\355\000\000\000\110' 'QRVLDTB:' > "$t/marker.dtb"
refuse "device tree contains the marker text QRVLDTB:" dtb "$img/kernel.raw" "$t/marker.dtb" "$t/out"
: > "$t/empty"
refuse "kernel image is empty" kernel-stream "$t/empty" "$t/out"
refuse "$t/none: not a directory" cpio "$t/none" "$t/out"
refuse "bad modification time: soon" cpio "$QV_SRC/loader/tiny-root" "$t/out" soon
refuse "$t/none: No such file or directory" elf "$t/none" "$t/out"

# both streams decode with xz's .lzma decoder too
xz --format=lzma -dc "$img/kernel.lzma" | cmp -s - "$img/kernel.img" || fail "xz: kernel stream"
xz --format=lzma -dc "$img/root.lzma" | cmp -s - "$img/root.cpio" || fail "xz: root stream"
# and the archive lists with cpio, dev/console first after dev
cpio -it --quiet < "$img/root.cpio" 2>/dev/null | head -2 | tr '\n' ' ' > "$t/list"
[ "$(cat "$t/list")" = "dev dev/console " ] || fail "cpio order: $(cat "$t/list")"

# the image build packs the staged root when there is one, else the small tree
mkdir -p "$t/root/sbin"
echo staged > "$t/root/sbin/marker"
sh "$QV_SRC/loader/tools/pack-root.sh" "$qvimage" "$t/root" "$QV_SRC/loader/tiny-root" "$t/a.cpio"
cpio -it --quiet < "$t/a.cpio" | grep -qx sbin/marker || fail "staged root not packed"
sh "$QV_SRC/loader/tools/pack-root.sh" "$qvimage" "$t/absent" "$QV_SRC/loader/tiny-root" "$t/b.cpio"
cmp -s "$t/b.cpio" "$img/root.cpio" || fail "fallback root differs from the small tree"

# the emulator refuses what is not a boot image
if "$L/qvemu" "$img/kernel.img" > /dev/null 2> "$t/err"; then
	fail "qvemu ran a raw image"
fi
grep -q "^qvemu: not a 32-bit little-endian ELF" "$t/err" || fail "qvemu: $(cat "$t/err")"

finish "image tool checks"
