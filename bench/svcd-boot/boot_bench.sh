#!/bin/sh
# Process 1 in the sandbox, over the staged root under the board stand-in:
#   sh bench/svcd-boot/boot_bench.sh BUILD_DIR [RUNS]
# For each of two starts (svcd as process 1; the whole /init chain with preinit)
# prints the median over RUNS boots of: process 1 start to the state "running"
# (ms, entry of the first respawnlate line; /proc/uptime, 10 ms steps), the power-off request to the exit
# of the sandbox (ms; the halt itself waits 3 s by design), and svcd's RSS
# while running (KiB).
set -e
build=$(cd "${1:?usage: boot_bench.sh BUILD_DIR [RUNS]}" && pwd)
runs=${2:-7}
top=$(cd "$(dirname "$0")/../.." && pwd)
root=$build/root
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT

cat > "$T/setup.sh" <<'EOS'
cut -d' ' -f1 /proc/uptime > /scratch/t0
rm -rf /etc/rc.d; mkdir -p /etc/rc.d
printf '#!/bin/sh\necho boot\n' > /etc/rc.d/S10one
chmod 755 /etc/rc.d/S10one
cat > /etc/inittab <<'TAB'
::sysinit:/etc/init.d/rcS S boot
::shutdown:/etc/init.d/rcS K shutdown
::respawnlate:/scratch/late.sh
TAB
cat > /scratch/late.sh <<'LATE'
#!/bin/sh
cut -d' ' -f1 /proc/uptime > /scratch/t1
grep VmRSS /proc/1/status | tr -s ' ' | cut -d' ' -f2 > /scratch/rss
cut -d' ' -f1 /proc/uptime > /scratch/t2
kill -USR2 1
exec sleep 100
LATE
chmod 755 /scratch/late.sh
[ "$1" = chain ] && exec /init
exec /sbin/svcd
EOS

# ms FROM TO: milliseconds between two /proc/uptime readings (10 ms steps).
ms() { awk -v a="$(cat "$1")" -v b="$(cat "$2")" 'BEGIN {printf "%d\n", (b - a) * 1000 + 0.5}'; }
median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

for mode in svcd chain; do
	: > "$T/boot"; : > "$T/down"
	i=0
	while [ $i -lt "$runs" ]; do
		rm -f "$T/t0" "$T/t1" "$T/t2" "$T/t3"
		sh "$top/tools/sandbox" -c -r "$root" -s "$T" -k "console=ttyS0,115200" -- \
			/bin/sh -c "$(cat "$top/tools/board.sh")" board /bin/sh /scratch/setup.sh $mode \
			</dev/null >/dev/null 2>&1 || true
		cut -d' ' -f1 /proc/uptime > "$T/t3"
		ms "$T/t0" "$T/t1" >> "$T/boot"
		ms "$T/t2" "$T/t3" >> "$T/down"
		cat "$T/rss" > "$T/rss.$i"
		i=$((i + 1))
	done
	cat "$T"/rss.* > "$T/rssall"
	printf '%-6s boot to running: %s ms   power-off to exit: %s ms   svcd RSS running: %s KiB   (median of %s)\n' \
		"$mode" "$(median < "$T/boot")" "$(median < "$T/down")" "$(median < "$T/rssall")" "$runs"
	rm -f "$T"/rss.*
done
