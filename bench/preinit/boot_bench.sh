#!/bin/sh
# Boot time of the staged root in the sandbox, from the start of the sandbox to
# the state "running" (the last start script has returned):
#   sh bench/preinit/boot_bench.sh BUILD_DIR [RUNS]
# Two chains are timed: kernel -> /init -> /sbin/init -> preinit -> svcd (this
# image), and the previous one, /init -> svcd (the same root without
# /sbin/init). Each run copies the root into a tmpfs as the kernel unpacks its
# archive. ueventreplay is replaced by a stand-in that replays nothing: in the
# sandbox /sys is the host's, and a real replay would re-announce the host's
# devices. A start script S99 notes the time and powers the sandbox off.
set -e
build=$(cd "${1:?usage: boot_bench.sh BUILD_DIR [RUNS]}" && pwd)
runs=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
sandbox="$here/../../tools/sandbox"
root=$build/root
scr=$(mktemp -d)
trap 'rm -rf "$scr"' EXIT
cmdline="console=ttyS0,115200 rootfstype=squashfs,jffs2"

cat > "$scr/setup.sh" <<'EOS'
printf '#!/bin/sh\nexit 0\n' > /sbin/ueventreplay
mkdir -p /etc/rc.d /etc/init.d
if [ ! -x /etc/init.d/rcS ]; then
	printf '#!/bin/sh\nfor s in /etc/rc.d/$1*; do [ -x "$s" ] && "$s" "$2"; done\nexit 0\n' > /etc/init.d/rcS
	chmod +x /etc/init.d/rcS
fi
printf '#!/bin/sh\ncut -d" " -f1 /proc/uptime > /scratch/t\nkill -USR2 1\n' > /etc/rc.d/S99zzbench
chmod +x /sbin/ueventreplay /etc/rc.d/S99zzbench
[ "$1" = direct ] && rm -f /sbin/init
exec /init
EOS

uptime_ms() { awk '{ printf "%d\n", $1 * 1000 }' "${1:-/proc/uptime}"; }

for chain in preinit direct; do
	total=0 i=0 min= max=0
	while [ $i -lt $runs ]; do
		rm -f "$scr/t"
		start=$(uptime_ms)
		timeout 60 sh "$sandbox" -c -r "$root" -s "$scr" -k "$cmdline" -- /bin/sh /scratch/setup.sh $chain \
			> /dev/null 2>&1 < /dev/null || true
		[ -s "$scr/t" ] || { echo "$chain: run $i never reached running" >&2; exit 1; }
		d=$(( $(uptime_ms "$scr/t") - start ))
		total=$((total + d)); i=$((i + 1))
		[ -z "$min" ] || [ $d -lt $min ] && min=$d
		[ $d -gt $max ] && max=$d
	done
	echo "boot to running, $chain chain: mean $((total / runs)) ms (min $min, max $max, $runs runs)"
done
