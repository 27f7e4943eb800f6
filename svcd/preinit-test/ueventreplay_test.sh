#!/bin/sh
# ueventreplay on a fake /sys: which entries count as devices, link targets,
# /sys/block only without /sys/class/block, -n and -h.
. "$(dirname "$0")/common.sh"

inside '
mount -t tmpfs sys /sys
dev() { mkdir -p "/sys$1"; echo 1:1 > "/sys$1/dev"; : > "/sys$1/uevent"; chmod 644 "/sys$1/dev" "/sys$1/uevent"; }
dev /devices/pci0000:00/0000:00:01.0
dev /devices/platform/serial/tty/ttyS0
dev /devices/platform/ata/block/sda
dev /devices/virtual/misc/locked; chmod 200 /sys/devices/virtual/misc/locked/dev
dev /devices/virtual/misc/readonly; chmod 444 /sys/devices/virtual/misc/readonly/uevent
dev /block/sdb
mkdir -p /sys/bus/pci/devices /sys/bus/.hidden/devices /sys/class/tty /sys/class/block /sys/class/misc
ln -s ../../../devices/pci0000:00/0000:00:01.0 /sys/bus/pci/devices/0000:00:01.0
ln -s ../../devices/platform/serial/tty/ttyS0 /sys/class/tty/ttyS0
ln -s ../../devices/platform/ata/block/sda /sys/class/block/sda
ln -s ../../devices/virtual/misc/locked /sys/class/misc/locked
ln -s ../../devices/virtual/misc/readonly /sys/class/misc/readonly
ln -s ../../../../../../../devices/too/far /sys/class/misc/far
ln -s ../../../devices/pci0000:00/0000:00:01.0 /sys/bus/.hidden/devices/x
ueventreplay -n -v > /scratch/dry
cat /sys/devices/pci0000:00/0000:00:01.0/uevent > /scratch/dry-uevent
ueventreplay -v | sort > /scratch/run1
for f in $(find /sys/devices /sys/block -name uevent); do printf "%s %s\n" "$f" "$(cat $f)"; done | sort > /scratch/uevents
: > /sys/block/sdb/uevent; rm /sys/class/block/sda; rmdir /sys/class/block
ueventreplay -v > /scratch/run2
ueventreplay -h > /scratch/help; echo $? >> /scratch/help
'
cat > "$scr/want1" <<'E'
/devices/pci0000:00/0000:00:01.0
/devices/platform/ata/block/sda
/devices/platform/serial/tty/ttyS0
E
cmp -s "$scr/run1" "$scr/want1" || { cat "$scr/run1"; fail "devices triggered"; }
[ ! -s "$scr/dry-uevent" ] || fail "-n wrote an event"
[ "$(sort "$scr/dry")" = "$(cat "$scr/want1")" ] || fail "-n listed other devices"
cat > "$scr/want-uevents" <<'E'
/sys/block/sdb/uevent 
/sys/devices/pci0000:00/0000:00:01.0/uevent add
/sys/devices/platform/ata/block/sda/uevent add
/sys/devices/platform/serial/tty/ttyS0/uevent add
/sys/devices/virtual/misc/locked/uevent 
/sys/devices/virtual/misc/readonly/uevent 
E
cmp -s "$scr/uevents" "$scr/want-uevents" || { cat "$scr/uevents"; fail "uevent files"; }
grep -qx /block/sdb "$scr/run2" || fail "/sys/block not scanned without /sys/class/block"
grep -q "^Usage: ueventreplay OPTIONS" "$scr/help" && [ "$(tail -n 1 "$scr/help")" = 0 ] || fail "-h"
echo "ueventreplay: ok"
