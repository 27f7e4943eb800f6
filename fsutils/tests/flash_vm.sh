#!/bin/sh
# The flash store across boots, in a guest: the staged root as a squashfs image over mtdram flash.
set -e
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mksquashfs "$QV_ROOT" "$tmp/root.sqfs" -noappend -quiet -comp gzip > /dev/null
exec sh "$QV_VM_RUN" -t 240 -M 768 -w "$tmp" -e QV_IMG="$tmp/root.sqfs" -- sh "$QV_SRC/fsutils/tests-vm/flash_test.sh"
