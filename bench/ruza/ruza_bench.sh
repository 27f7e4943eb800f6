#!/bin/sh
# Figures for the log daemon:
#   sh bench/ruza/ruza_bench.sh BUILD_DIR [ROOT]
# In a sandbox over the staged root: ruza with the 64 KiB ring takes N
# datagrams through /dev/log from one sender; printed are the records stored
# per second (first send to the last record's arrival in the ring) and the
# daemon's resident memory before and after the ring has been filled.
set -e
build=$(cd "${1:?usage: ruza_bench.sh BUILD_DIR [ROOT]}" && pwd)
root=${2:-$build/root}
here=$(cd "$(dirname "$0")" && pwd)
scr=$(mktemp -d)
trap 'rm -rf "$scr"' EXIT
cp "$build/sysbox/ruza/ruza-stream" "$scr/"
cat > "$scr/run.sh" <<'EOF2'
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
N=${N:-100000}
mount --bind /dev/null /proc/kmsg
/sbin/hubd &
while [ ! -S /var/run/hub.sock ]; do usleep 10000; done
/sbin/ruza -S 64 2>/dev/null &
RUZA=$!
while ! hub call log read '{"stream":false}' >/dev/null 2>&1; do usleep 10000; done
# Centiseconds since boot (the BusyBox date has no nanoseconds).
cs() { read -r up _ </proc/uptime; f=${up#*.}; echo $((${up%.*} * 100 + ${f#0})); }
rss() { sed -n 's/^VmRSS:[[:space:]]*//p' /proc/$RUZA/status; }
echo "ruza RSS, empty 64 KiB ring: $(rss)"
t0=$(cs)
/scratch/ruza-stream -d "<30>Jan  1 00:00:00 bench[1]: record %d of the benchmark, a line of typical length" -c $N
last=$((N - 1))
while ! hub -S call log read '{"stream":false,"lines":1}' | grep -q "\"id\":$last,"; do usleep 1000; done
t1=$(cs)
ms=$(((t1 - t0) * 10))
echo "records stored through /dev/log: $N in $ms ms, $((N * 1000 / (ms > 0 ? ms : 1))) per second"
echo "ruza RSS, full 64 KiB ring: $(rss)"
EOF2
sh "$here/../../tools/sandbox" -r "$root" -s "$scr" -- /bin/sh /scratch/run.sh
