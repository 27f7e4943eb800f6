#!/bin/sh
# The firmware's network after a full boot, in a guest with 802.1Q and the simulated switch (built here for the guest's kernel).
set -e
here=$(cd "$(dirname "$0")" && pwd)
headers=$(sh "$QV_SRC/tools/vm/headers")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
kmod=$QV_SRC/switchctl/tests/kmod
cp "$kmod/Kbuild" "$kmod/swsim.c" "$tmp/"
make -s -C "$headers" M="$tmp" modules >"$tmp/build.log" 2>&1 || { cat "$tmp/build.log" >&2; exit 1; }
QV_SWSIM=$tmp/swsim.ko exec sh "$QV_VM_RUN" -t 300 -c 2 -m 8021q -- sh "$here/netboot_guest.sh"
