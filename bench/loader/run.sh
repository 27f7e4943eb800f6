#!/bin/sh
# run: the loader's figures: host decode speed against liblzma (in one process, output checked), emulated instructions
# from entry to hand-over, and the sizes of the image's layers
# usage: sh bench/loader/run.sh [BUILD_DIR]
set -e
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build}
ninja -C "$build" loader_bench > /dev/null
B=$build/bench/loader/kernel-sized
L=$build/loader

size=$(wc -c < "$B/kernel.img")
echo "== decode speed, kernel-sized stream ($size bytes, $(wc -c < "$B/kernel.lzma") compressed)"
"$build/bench/loader/loader_unpack_bench" "$B/kernel.lzma" "$B/kernel.img" 5

echo "== instructions from entry to hand-over (emulated)"
for img in "$L/test-image/boot.img" "$L/image/boot.img" "$B/boot.img"; do
	"$L/qvemu" -r "$build/bench/loader/report" "$img" > /dev/null
	k=$(( $(wc -c < "$(dirname "$img")/kernel.img") ))
	echo "$(basename "$(dirname "$img")"): kernel $k bytes, $(sed -n 's/^instructions //p' "$build/bench/loader/report") instructions, $(sed -n 's/^cache_ops //p' "$build/bench/loader/report") cache operations"
done

echo "== image sizes"
for d in "$L/image" "$B"; do
	printf '%s: boot image %s, loader image %s, kernel stream %s of %s' "$(basename "$d")" \
		"$(wc -c < "$d/boot.img")" "$(wc -c < "$d/loader.bin")" "$(wc -c < "$d/kernel.lzma")" \
		"$(wc -c < "$d/kernel.img")"
	[ -f "$d/root.lzma" ] && printf ', root stream %s of %s' "$(wc -c < "$d/root.lzma")" "$(wc -c < "$d/root.cpio")"
	echo
done
