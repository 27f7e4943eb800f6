#!/bin/sh
# boot.sh DEVICE SCRIPT: in a new mount namespace, the squashfs on DEVICE becomes
# the root as on the board (proc, dev, sys, tmp) and SCRIPT runs in it as preinit would.
set -e
img=$1 script=$2
exec unshare -m --propagation private sh -ec '
	img=$1 script=$2
	n=$(mktemp -d)
	mount -t squashfs -o ro "$img" "$n"
	mount -t proc proc "$n/proc"
	mount -t devtmpfs dev "$n/dev"
	mount -t sysfs sys "$n/sys"
	mount -t tmpfs -o mode=1777 tmp "$n/tmp"
	cp "$script" "$n/tmp/run.sh"
	cd "$n"
	mkdir -p "$n/tmp/old"
	pivot_root . tmp/old
	exec /usr/sbin/chroot . /bin/sh -c "umount -l /tmp/old; rmdir /tmp/old; exec /bin/sh /tmp/run.sh"
' boot "$img" "$script"
