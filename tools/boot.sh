#!/bin/sh
# boot.sh [-n] [BUILD_DIR]: boot the staged firmware root as the board would.
#
# The root tree is copied into a tmpfs (as the kernel unpacks its archive) and
# /init runs as process 1 of fresh namespaces, with this terminal as the
# console and the board's kernel command line. A reboot ends process 1 with
# SIGHUP: the firmware is then booted again unless -n was given. A power-off
# (SIGINT) ends the run.
here=$(cd "$(dirname "$0")" && pwd)
again=1
[ "$1" = "-n" ] && { again=0; shift; }
build=${1:-$here/../build}
root=$build/root
cmdline="console=ttyS0,115200 rootfstype=squashfs,jffs2"
while :; do
	"$here/sandbox" -c -r "$root" -k "$cmdline" -- /init
	rc=$?
	case $rc in
	129) echo "[boot] reboot"; [ $again = 1 ] && continue; exit 0 ;;
	130) echo "[boot] power off"; exit 0 ;;
	*) echo "[boot] process 1 ended with status $rc"; exit $rc ;;
	esac
done
