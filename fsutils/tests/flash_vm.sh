#!/bin/sh
# The flash store across boots, each in a fresh guest: the staged root as a
# squashfs image on mtdram flash, the store as JFFS2 on mtdram and as UBIFS
# on simulated NAND.
set -e
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mksquashfs "$QV_ROOT" "$tmp/root.sqfs" -noappend -quiet -comp gzip > /dev/null
st=0
for t in flash_test.sh ubi_test.sh; do
	echo "== $t"
	sh "$QV_VM_RUN" -t 200 -M 768 -w "$tmp" -e QV_IMG="$tmp/root.sqfs" -- sh "$QV_SRC/fsutils/tests-vm/$t" || st=1
done
exit $st
