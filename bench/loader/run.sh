#!/bin/sh
# run: the loader's figures: host decode speed against xz, emulated instructions
# from entry to hand-over, and the sizes of the image's layers
# usage: sh bench/loader/run.sh [BUILD_DIR]
set -e
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build}
ninja -C "$build" loader_bench > /dev/null
B=$build/bench/loader/kernel-sized
L=$build/loader

best() { # best wall time of 3 runs of a command, in seconds
	b=
	for i in 1 2 3; do
		t0=$(date +%s%N)
		"$@" > /dev/null
		t=$(( $(date +%s%N) - t0 ))
		[ -z "$b" ] || [ "$t" -lt "$b" ] && b=$t
	done
	echo "$b" | awk '{ printf "%.3f", $1 / 1e9 }'
}

size=$(wc -c < "$B/kernel.img")
echo "== decode speed, kernel-sized stream ($size bytes, $(wc -c < "$B/kernel.lzma") compressed)"
"$build/bench/loader/loader_unpack_bench" "$B/kernel.lzma" 5
t=$(best xz --format=lzma -dc "$B/kernel.lzma")
echo "xz -d: $t s, $(awk -v s="$size" -v t="$t" 'BEGIN { printf "%.1f", s / t / 1e6 }') MB/s"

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
