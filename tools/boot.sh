#!/bin/sh
# boot.sh [-n] [BUILD_DIR]: boot the staged firmware root as the board would.
#
# The root tree is copied into a tmpfs (as the kernel unpacks its archive) and
# /init runs as process 1 of fresh namespaces, with this terminal as the
# console and the board's kernel command line. A reboot ends process 1 with
# SIGHUP: the firmware is then booted again unless -n was given. A power-off
# (SIGINT) ends the run.
#
# The hardware the sandbox lacks is stood in for: the board's devices, the
# serial console and the device tree by the sandbox (tools/sandbox), and a
# watchdog whose feeds arrive on a pipe by tools/board.sh;
# 30 s without a feed reset the board (process 1 is killed and booted again).
# On a terminal the console is a pseudo-terminal of its own, relayed to this
# one, so that the firmware's console shell never takes this terminal's session.
here=$(cd "$(dirname "$0")" && pwd)
if [ -t 0 ] && [ -z "$QV_BOOT_RELAYED" ]; then
	QV_BOOT_RELAYED=1 exec script -qefc "sh '$here/boot.sh' $*" /dev/null
fi
again=1
[ "$1" = "-n" ] && { again=0; shift; }
build=${1:-$here/../build}
root=$build/root
cmdline="console=ttyS0,115200 rootfstype=squashfs,jffs2"
run=$(mktemp -d /tmp/qv-boot.XXXXXX)
trap 'rm -rf "$run"' EXIT
mkfifo "$run/watchdog"

# The watchdog stand-in: one byte per feed, "V" releases it.
watchdog() {
	while :; do
		c=$(timeout 30 dd bs=1 count=1 2>/dev/null)
		case $?:$c in
		124:*)
			echo "[boot] watchdog: no feed for 30 s, reset"
			: > "$run/reset"
			for p in $(cat /proc/"$1"/task/*/children 2>/dev/null); do kill -KILL "$p"; done
			return ;;
		0:X) ;;
		*) return ;;
		esac
	done
}

exec 4<&0
while :; do
	# A fresh kernel starts its console with the standard line settings,
	# whatever the previous boot's shell left on it.
	[ -t 4 ] && stty sane <&4 2>/dev/null
	"$here/sandbox" -c -r "$root" -k "$cmdline" -d "$build/loader/board.dtb" -- \
		/bin/sh -c "$(cat "$here/board.sh")" board -w 3 /init <&4 3>"$run/watchdog" &
	sandbox=$!
	watchdog "$sandbox" <"$run/watchdog" &
	dog=$!
	wait "$sandbox"
	rc=$?
	kill "$dog" 2>/dev/null
	wait "$dog" 2>/dev/null
	[ -e "$run/reset" ] && { rm -f "$run/reset"; rc=137; }
	case $rc in
	129) echo "[boot] reboot"; [ $again = 1 ] && continue; exit 0 ;;
	130) echo "[boot] power off"; exit 0 ;;
	137) echo "[boot] reset"; [ $again = 1 ] && continue; exit 1 ;;
	*) echo "[boot] process 1 ended with status $rc"; exit $rc ;;
	esac
done
