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
# The kernel log is not namespaced: the log daemon reads an empty one here
# instead of taking the host's messages away from it (the watcher below binds
# it again over the fresh /proc that the firmware mounts).
mount --bind /dev/null /proc/kmsg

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
		[ -c /proc/kmsg ] || [ ! -c /dev/null ] || mount --bind /dev/null /proc/kmsg
		usleep 20000
	done
' &
exec 9<&-
exec "$@"
