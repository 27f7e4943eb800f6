#!/bin/sh
# mkinput: SIZE bytes of MIPS code and data from the cross toolchain's libraries,
# a stand-in for a kernel image of that size
# usage: mkinput.sh SIZE OUT
set -e
size=$1 out=$2
find /usr/mipsel-linux-gnu/lib /usr/lib/gcc-cross/mipsel-linux-gnu -type f -size +16k | LC_ALL=C sort |
	xargs cat | head -c "$size" > "$out.tmp"
[ "$(wc -c < "$out.tmp")" -eq "$size" ] || { echo "mkinput: not enough input for $size bytes" >&2; exit 1; }
mv -f "$out.tmp" "$out"
