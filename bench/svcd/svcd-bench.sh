#!/bin/sh
# Service manager figures: start N instances from one `service set`, reconcile
# the unchanged description, RSS with N instances; s6-svscan supervising the
# same N sleep processes as the peer figure. N is a list (default 200).
#   N="200 2000 4000" sh bench/svcd/svcd-bench.sh BUILD_DIR   (the staged root: BUILD_DIR/root)
# Every wait is bounded (LIMIT seconds, default 300): a run that does not
# get all its processes up says so and fails.
set -e
build=$(cd "${1:?usage: svcd-bench.sh BUILD_DIR}" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
limit=${LIMIT:-300}
dir=$(mktemp -d /tmp/svcd-bench.XXXXXX)
trap 'rm -rf "$dir"' EXIT

cat >"$dir/inner.sh" <<'EOF'
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
n=$1 limit=$2
ms() { awk '{printf "%d", $1 * 1000}' /proc/uptime; }
ticks() { awk '{print $14 + $15}' /proc/$1/stat; }
count() { grep -l '^sleep' /proc/[0-9]*/comm 2>/dev/null | wc -l; }
# until_all T0: waits (polling less often for more processes) until n sleep
# processes run, at most `limit` seconds after T0.
until_all() {
	step=$((n < 1000 ? 5000 : 50000))
	while [ "$(count)" -lt "$n" ]; do
		[ $(( $(ms) - $1 )) -lt $((limit * 1000)) ] || { echo "svcd: only $(count) of $n instances up after ${limit}s"; exit 1; }
		usleep $step
	done
}
/sbin/hubd & while [ ! -S /var/run/hub.sock ]; do usleep 20000; done
/sbin/svcd -S >/dev/null 2>&1 & SVCD=$!
until hub call service list >/dev/null 2>&1; do usleep 20000; done
awk -v n=$n 'BEGIN {
	printf "{\"name\":\"bench\",\"instances\":{"
	for (i = 0; i < n; i++)
		printf "%s\"i%d\":{\"command\":[\"sleep\",\"100%d\"],\"respawn\":[\"3600\",\"5\",\"5\"],\"env\":{\"N\":\"%d\"}}", i ? "," : "", i, i % 10, i
	print "}}"
}' >/tmp/desc.json
hz=$(getconf CLK_TCK 2>/dev/null || echo 100)
c0=$(ticks $SVCD); t0=$(ms)
hub call service set - </tmp/desc.json
until_all $t0
t1=$(ms); c1=$(ticks $SVCD)
echo "svcd: start $n instances: $((t1 - t0)) ms, svcd CPU $(((c1 - c0) * 1000 / hz)) ms ($(awk -v c=$((c1 - c0)) -v hz=$hz -v n=$n 'BEGIN {printf "%.0f", c * 1e6 / hz / n}') us per instance)"
rss=$(awk '/VmRSS/ {print $2}' /proc/$SVCD/status)
c0=$(ticks $SVCD); t0=$(ms)
r=0; while [ $r -lt 20 ]; do hub call service set - </tmp/desc.json; r=$((r + 1)); done
t1=$(ms); c1=$(ticks $SVCD)
echo "svcd: reconcile unchanged $n-instance description: $(((t1 - t0) / 20)) ms per call (with the hub tool), svcd CPU $(awk -v c=$((c1 - c0)) -v hz=$hz 'BEGIN {printf "%.1f", c * 1000 / hz / 20}') ms per call"
echo "svcd: RSS with $n instances: $rss KiB"
EOF

cat >"$dir/peer.sh" <<'EOF'
n=$1 d=$2 limit=$3
ms() { awk '{printf "%d", $1 * 1000}' /proc/uptime; }
count() { grep -l '^sleep' /proc/[0-9]*/comm 2>/dev/null | wc -l; }
rm -rf "$d/scan"
i=0
while [ $i -lt $n ]; do
	mkdir -p "$d/scan/s$i"
	printf '#!/bin/sh\nexec sleep 100%d\n' $((i % 10)) >"$d/scan/s$i/run"
	chmod +x "$d/scan/s$i/run"
	i=$((i + 1))
done
step=$([ "$n" -lt 1000 ] && echo 0.005 || echo 0.05)
t0=$(ms)
# -c: room for every service (the default stops at a few hundred).
s6-svscan -c $((n + 16)) "$d/scan" & SCAN=$!
while [ "$(count)" -lt "$n" ]; do
	[ $(( $(ms) - t0 )) -lt $((limit * 1000)) ] || { echo "s6: only $(count) of $n services up after ${limit}s"; exit 1; }
	sleep $step
done
t1=$(ms)
sleep 0.5
hz=$(getconf CLK_TCK)
cpu=$(cat /proc/[0-9]*/stat 2>/dev/null | awk -v hz=$hz '$2 ~ /s6-sv/ {s += $14 + $15} END {printf "%d", s * 1000 / hz}')
# Proportional set sizes: the pages the supervisors share are counted once.
pss=$(ps -eo pid=,comm= | awk '$2 == "s6-svscan" || $2 == "s6-supervise" {print "/proc/" $1 "/smaps_rollup"}' |
	xargs awk '/^Pss:/ {s += $2} END {print s}' 2>/dev/null)
scan=$(awk '/VmRSS/ {print $2}' /proc/$SCAN/status)
echo "s6: start $n services: $((t1 - t0)) ms, s6-svscan + s6-supervise CPU ${cpu} ms"
echo "s6: RSS of s6-svscan $scan KiB; PSS of it with its $n s6-supervise: $pss KiB"
EOF

for n in ${N:-200}; do
	sh "$src/tools/sandbox" -r "$build/root" -s "$dir" -- /bin/sh /scratch/inner.sh "$n" "$limit"
	if command -v s6-svscan >/dev/null; then
		# Its own pid namespace: everything it started goes when it ends.
		unshare -f -p --mount-proc sh "$dir/peer.sh" "$n" "$dir" "$limit"
	fi
done
