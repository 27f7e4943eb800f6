#!/bin/sh
# radioinfo on simulated radios in a guest: an access point and a station of Debian's daemons, read through the Lua binding.
here=$(cd "$(dirname "$0")" && pwd)
exec sh "$QV_VM_RUN" -t 240 -- sh "$here/radioinfo_guest.sh"
