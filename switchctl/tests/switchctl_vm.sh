#!/bin/sh
# switchctl against the simulated switch module in a guest: builds the module for the guest's kernel, then runs the checks there.
set -e
here=$(cd "$(dirname "$0")" && pwd)
headers=$(sh "$QV_SRC/tools/vm/headers")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp "$here/kmod/Kbuild" "$here/kmod/swsim.c" "$tmp/"
make -s -C "$headers" M="$tmp" modules >"$tmp/build.log" 2>&1 || { cat "$tmp/build.log" >&2; exit 1; }
QV_SWSIM=$tmp/swsim.ko exec sh "$QV_VM_RUN" -t 200 -- sh "$here/switchctl_guest.sh"
