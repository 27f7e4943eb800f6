#!/bin/sh
# mkcase: the kernel stream of one error-path case, made from the test image.
# usage: mkcase.sh CASE QVIMAGE IMAGEDIR OUT
set -e
case=$1 qvimage=$2 dir=$3 out=$4
src=$dir/kernel.lzma

# le32 N: four little-endian bytes
le32() {
	for s in 0 8 16 24; do
		printf "\\$(printf %03o $(( ($1 >> s) & 255 )))"
	done
}
# patch FILE OFFSET: replaces bytes at OFFSET with standard input
patch() {
	dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

rm -f "$out.tmp"
case $case in
cut)	# the stream loses its last 64 bytes
	n=$(wc -c < "$src")
	head -c $(( n - 64 )) "$src" > "$out.tmp" ;;
badprops)
	cp "$src" "$out.tmp"
	printf '\341' | patch "$out.tmp" 0 ;;
props224)	# largest accepted properties: 16 bytes decoded from zeroes
	{ printf '\340'; le32 1048576; le32 16; le32 0; head -c 64 /dev/zero; } > "$out.tmp" ;;
oversize)	# one byte more than fits below the link base
	cp "$src" "$out.tmp"
	le32 $(( 0x1FFF001 )) | patch "$out.tmp" 5 ;;
zerosize)
	cp "$src" "$out.tmp"
	le32 0 | patch "$out.tmp" 5 ;;
early)	# end marker 4 KiB before the stated size
	"$qvimage" root-stream "$dir/kernel.img" "$out.tmp"
	n=$(wc -c < "$dir/kernel.img")
	{ le32 $(( n + 4096 )); le32 0; } | patch "$out.tmp" 5 ;;
highsize)	# the high half of the size field is ignored
	cp "$src" "$out.tmp"
	le32 $(( 0xFFFFFFFF )) | patch "$out.tmp" 9 ;;
*)	echo "mkcase: unknown case $case" >&2; exit 1 ;;
esac
mv -f "$out.tmp" "$out"
