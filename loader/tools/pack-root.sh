#!/bin/sh
# pack-root: packs the root tree (or the fallback tree when it is absent)
# into the archive, replacing the archive only when its contents change.
# usage: pack-root.sh QVIMAGE ROOT FALLBACK OUT
set -e
qvimage=$1 root=$2 fallback=$3 out=$4
[ -d "$root" ] || root=$fallback
"$qvimage" cpio "$root" "$out.new" "${SOURCE_DATE_EPOCH:-0}"
if cmp -s "$out.new" "$out"; then
	rm -f "$out.new"
else
	mv -f "$out.new" "$out"
fi
