# board.sh [-w FD] CMD ARGS...: the board's devices as the firmware sees them in a sandbox.
#
# Runs as process 1 inside tools/sandbox (given as the text of `sh -c`) and
# then becomes CMD. It stands in for the hardware that the sandbox has not:
#
#  - devices: /sys/dev lists only the memory devices, tty and ptmx, and /sys/bus,
#    /sys/class (but for net) and /sys/block are empty, so the firmware's /dev
#    rebuild and cold plug create no node of the host's hardware and replay no
#    host event;
#  - device events: the nodes of those devices appear again in a fresh /dev;
#  - console: the terminal the sandbox was given stays at /dev/console and
#    /dev/ttyS0 (the board's serial line), also after the firmware mounts a
#    fresh /dev, through a small watcher that links them again;
#  - watchdog: with -w, descriptor FD (a pipe read outside) is handed to the
#    firmware in WDTFD as if a previous process 1 had opened the device.
set -e
if [ "$1" = -w ]; then
	export WDTFD=$2
	shift 2
fi

mount -t tmpfs -o mode=0755 board-dev /sys/dev
mkdir /sys/dev/char /sys/dev/block
for e in 1:3:null 1:5:zero 1:7:full 1:8:random 1:9:urandom 5:0:tty 5:2:ptmx; do
	ln -s "../../devices/virtual/mem/${e##*:}" "/sys/dev/char/${e%:*}"
done
mkdir /dev/.net
mount --bind /sys/class/net /dev/.net
mount -t tmpfs -o mode=0755 board-class /sys/class
mkdir /sys/class/net
mount --move /dev/.net /sys/class/net
rmdir /dev/.net
mount -t tmpfs -o mode=0755 board-bus /sys/bus
[ -d /sys/block ] && mount -t tmpfs -o mode=0755 board-block /sys/block
# The kernel log and all of /proc/sys but net are the host's, not the
# sandbox's: the log daemon reads an empty kernel log here instead of taking
# the host's messages away, and kernel settings stay read-only. The watcher
# below does it again over each fresh /proc that the firmware mounts (its
# /proc/kmsg is not a device). The empty log is a null device node on the
# sandbox's own root, so that no remount from inside can reach a file system
# of the host.
rm -f /.board-kmsg
mknod -m 400 /.board-kmsg c 1 3
mkdir -p /.board-proc
guard_proc='
	if [ ! -c /proc/kmsg ] && mount -t proc proc /.board-proc; then
		mount --bind /proc/sys /proc/sys && mount -o remount,bind,ro /proc/sys
		for k in net kernel/hostname kernel/domainname; do
			mount --bind /.board-proc/sys/$k /proc/sys/$k
		done
		umount -l /.board-proc
		mount --bind /.board-kmsg /proc/kmsg
	fi'
mount --bind /.board-kmsg /proc/kmsg

# The watcher stands in for the kernel's device events: whenever a fresh /dev
# lacks them, it creates the memory devices, tty and ptmx again, and links
# /dev/console and /dev/ttyS0 to the terminal it holds on descriptor 9 (a
# link appears at once, whole). Process 1's halt ends it with the rest.
exec 9</dev/console
sh -c '
	exec </dev/null >/dev/null 2>&1
	while :; do
		if [ ! -e /dev/null ] && [ -d /dev/pts ]; then
			for e in 1:3:null 1:5:zero 1:7:full 1:8:random 1:9:urandom 5:0:tty 5:2:ptmx; do
				n=${e##*:} mm=${e%:*}
				mknod -m 666 /dev/$n.new c ${mm%:*} ${mm#*:} && mv /dev/$n.new /dev/$n
			done
		fi
		for n in console ttyS0; do
			[ -e /dev/$n ] || ln -sf /proc/$$/fd/9 /dev/$n
		done
		'"$guard_proc"'
		usleep 20000
	done
' &
exec 9<&-
exec "$@"
