#!/bin/sh
# Service manager figures: start 200 instances from one `service set`, reconcile
# the unchanged description, RSS with 200 instances; s6-svscan supervising the
# same 200 sleep processes as the peer figure.
#   sh bench/svcd/svcd-bench.sh BUILD_DIR   (the staged root: BUILD_DIR/root)
set -e
build=$(cd "${1:?usage: svcd-bench.sh BUILD_DIR}" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
n=${N:-200}
dir=$(mktemp -d /tmp/svcd-bench.XXXXXX)
trap 'rm -rf "$dir"' EXIT

cat >"$dir/inner.sh" <<'EOF'
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
n=$1
ms() { awk '{printf "%d", $1 * 1000}' /proc/uptime; }
ticks() { awk '{print $14 + $15}' /proc/$1/stat; }
count() { ps -o args | grep -c '^sleep 100[0-9]'; }
/sbin/hubd & while [ ! -S /var/run/hub.sock ]; do usleep 20000; done
/sbin/svcd -S >/dev/null 2>&1 & SVCD=$!
until hub call service list >/dev/null 2>&1; do usleep 20000; done
desc='{"name":"bench","instances":{'
i=0
while [ $i -lt $n ]; do
	[ $i -gt 0 ] && desc="$desc,"
	desc="$desc\"i$i\":{\"command\":[\"sleep\",\"100$((i % 10))\"],\"respawn\":[\"3600\",\"5\",\"5\"],\"env\":{\"N\":\"$i\"}}"
	i=$((i + 1))
done
desc="$desc}}"
echo "$desc" >/tmp/desc.json
hz=$(getconf CLK_TCK 2>/dev/null || echo 100)
c0=$(ticks $SVCD); t0=$(ms)
hub call service set - </tmp/desc.json
while [ "$(count)" -lt "$n" ]; do usleep 5000; done
t1=$(ms); c1=$(ticks $SVCD)
echo "svcd: start $n instances: $((t1 - t0)) ms, svcd CPU $(((c1 - c0) * 1000 / hz)) ms"
rss=$(awk '/VmRSS/ {print $2}' /proc/$SVCD/status)
c0=$(ticks $SVCD); t0=$(ms)
r=0; while [ $r -lt 50 ]; do hub call service set - </tmp/desc.json; r=$((r + 1)); done
t1=$(ms); c1=$(ticks $SVCD)
echo "svcd: reconcile unchanged $n-instance description: $(((t1 - t0) / 50)) ms per call (with the hub tool), svcd CPU $(awk -v c=$((c1 - c0)) -v hz=$hz 'BEGIN {printf "%.1f", c * 1000 / hz / 50}') ms per call"
echo "svcd: RSS with $n instances: $rss KiB"
EOF
sh "$src/tools/sandbox" -r "$build/root" -s "$dir" -- /bin/sh /scratch/inner.sh "$n"

if command -v s6-svscan >/dev/null; then
	cat >"$dir/peer.sh" <<'EOF'
n=$1 d=$2
ms() { awk '{printf "%d", $1 * 1000}' /proc/uptime; }
count() { ps -eo args | grep -c '^sleep 100[0-9]'; }
i=0
while [ $i -lt $n ]; do
	mkdir -p "$d/scan/s$i"
	printf '#!/bin/sh\nexec sleep 100%d\n' $((i % 10)) >"$d/scan/s$i/run"
	chmod +x "$d/scan/s$i/run"
	i=$((i + 1))
done
t0=$(ms)
s6-svscan "$d/scan" & SCAN=$!
while [ "$(count)" -lt "$n" ]; do sleep 0.005; done
t1=$(ms)
sleep 0.5
hz=$(getconf CLK_TCK)
cpu=$(cat /proc/[0-9]*/stat 2>/dev/null | awk -v hz=$hz '$2 ~ /s6-sv/ {s += $14 + $15} END {printf "%d", s * 1000 / hz}')
rss=$(ps -eo comm,rss | awk '$1 == "s6-svscan" || $1 == "s6-supervise" {s += $2} END {print s}')
scan=$(awk '/VmRSS/ {print $2}' /proc/$SCAN/status)
echo "s6: start $n services: $((t1 - t0)) ms, s6-svscan + s6-supervise CPU ${cpu} ms"
echo "s6: RSS of s6-svscan $scan KiB, with its $n s6-supervise: $rss KiB"
EOF
	# Its own pid namespace: everything it started goes when it ends.
	unshare -f -p --mount-proc sh "$dir/peer.sh" "$n" "$dir"
fi
