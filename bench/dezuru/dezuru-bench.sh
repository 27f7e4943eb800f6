#!/bin/sh
# Network daemon figures, in a sandbox network namespace: bring-up of N static
# interfaces with 10 addresses and 10 routes each against the same kernel
# state applied by `ip -batch`, RUNS times in turns (each side timed by
# nlsettle, from its start to the kernel's last change as its events show;
# both states are compared); the CPU time of both sides; an unchanged reload (time and kernel changes counted with `ip monitor`); RSS;
# `dump` of 2N interfaces.
#   sh bench/dezuru/dezuru-bench.sh BUILD_DIR   (the staged root: BUILD_DIR/root)
set -e
build=$(cd "${1:?usage: dezuru-bench.sh BUILD_DIR}" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
n=${N:-100}
runs=${RUNS:-5}
dir=$(mktemp -d /tmp/dezuru-bench.XXXXXX)
trap 'rm -rf "$dir"' EXIT

mkdir -p "$dir/host/bin" "$dir/host/lib"
for p in "$(command -v ip)" "$build/bench/dezuru/nlsettle"; do
	cp -L "$p" "$dir/host/bin/"
	ldd "$p" | awk '/=> \//{print $3}' | while read -r l; do cp -L "$l" "$dir/host/lib/"; done
done

cp "$src/bench/dezuru/reload-changes.sh" "$dir/"
cat >"$dir/inner.sh" <<'EOF2'
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
n=$1 runs=$2
ip() { LD_LIBRARY_PATH=/scratch/host/lib /scratch/host/bin/ip "$@"; }
ms() { awk '{printf "%d", $1 * 1000}' /proc/uptime; }
ticks() { awk '{print $14 + $15}' /proc/$1/stat; }
veths() {
	i=0
	while [ $i -lt $n ]; do echo "link add b$i type veth peer name b$i-p"; echo "link set b$i-p up"; i=$((i + 1)); done >/tmp/veth.batch
	ip -batch /tmp/veth.batch
}
unveths() {
	i=0
	while [ $i -lt $n ]; do echo "link del b$i"; i=$((i + 1)); done >/tmp/unveth.batch
	ip -batch /tmp/unveth.batch
}
# The kernel state of the configuration, as iproute2 commands.
i=0
while [ $i -lt $n ]; do
	echo "link set b$i up"
	k=0; while [ $k -lt 10 ]; do echo "addr add 10.$i.$k.1/24 brd + dev b$i"; k=$((k + 1)); done
	k=0; while [ $k -lt 10 ]; do echo "route add 100.$i.$k.0/24 via 10.$i.0.2 dev b$i proto static"; k=$((k + 1)); done
	i=$((i + 1))
done >/tmp/state.batch
mkdir -p /etc/config
i=0
while [ $i -lt $n ]; do
	printf "config interface 'i%d'\n\toption ifname 'b%d'\n\toption proto 'static'\n" $i $i
	k=0; while [ $k -lt 10 ]; do printf "\tlist ipaddr '10.%d.%d.1/24'\n" $i $k; k=$((k + 1)); done
	k=0; while [ $k -lt 10 ]; do printf "\nconfig route\n\toption interface 'i%d'\n\toption target '100.%d.%d.0/24'\n\toption gateway '10.%d.0.2'\n" $i $i $k $i; k=$((k + 1)); done
	echo
	i=$((i + 1))
done >/etc/config/network

# (nlsettle runs on the root's libraries, so the daemon it starts does too)
settle() { /scratch/host/bin/nlsettle "$@"; }
median() { sort -n | awk '{v[NR] = $1} END {print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
least() { sort -n | head -n 1; }
col() { awk -v c=$1 '{print $c}' /tmp/runs; }
# The IPv4 state both sides make: addresses with their broadcast, every table.
state() { { ip -o -4 addr show | awk '/ inet 10\./ {print $2, $4, $5, $6}'; ip -4 route show table all; } | sort | md5sum; }
hz=$(getconf CLK_TCK 2>/dev/null || echo 100)

/sbin/hubd & while [ ! -S /var/run/hub.sock ]; do usleep 20000; done
# In turns, so that both sides of a run see the same load.
r=0
while [ $r -lt $runs ]; do
	veths
	batch=$(settle -w -o /tmp/ip.log $((n * 10)) $((n * 10)) env LD_LIBRARY_PATH=/scratch/host/lib /scratch/host/bin/ip -batch /tmp/state.batch)
	want=$(state)
	unveths
	veths
	up=$(settle -o /tmp/dezuru.log -p /tmp/dezuru.pid $((n * 10)) $((n * 10)) /sbin/dezuru -S -l 0)
	DZ=$(cat /tmp/dezuru.pid)
	cpu=$(($(ticks $DZ) * 1000 / hz))
	[ "$(state)" = "$want" ] || echo "dezuru: the kernel state differs from the one of ip -batch"
	echo "$batch $up $cpu" | awk '{printf "run %d: ip -batch %.1f ms (CPU %.0f ms), dezuru %.1f ms (CPU %d ms), ratio %.2f\n", '$r' + 1, $1, $2, $3, $4, $3 / $1}'
	echo "$batch $up $cpu" >>/tmp/runs
	r=$((r + 1))
	[ $r -lt $runs ] || break
	kill $DZ
	# (the daemon is not this shell's child: it is gone once it is a zombie)
	while [ -e /proc/$DZ ] && ! grep -q ') Z' /proc/$DZ/stat 2>/dev/null; do usleep 10000; done
	unveths
done
awk '{print $3 / $1}' /tmp/runs >/tmp/ratios
echo "dezuru: bring-up of $n interfaces (10 addresses, 10 routes each), $runs runs: median $(col 3 | median) ms (least $(col 3 | least)); ip -batch of the same state: median $(col 1 | median) ms (least $(col 1 | least)); ratio median $(median </tmp/ratios | xargs printf %.2f), least $(least </tmp/ratios | xargs printf %.2f)"
echo "dezuru: CPU during bring-up: daemon median $(col 4 | median) ms (least $(col 4 | least)); ip -batch median $(col 2 | median) ms"
echo "dezuru: RSS with $n interfaces: $(awk '/VmRSS/ {print $2}' /proc/$DZ/status) KiB"

. /scratch/reload-changes.sh
reload_changes "$n interfaces" address route link

i=0
while [ $i -lt $n ]; do printf "\nconfig interface 'x%d'\n\toption proto 'none'\n" $i; i=$((i + 1)); done >>/etc/config/network
hub call network reload
c0=$(ticks $DZ); t0=$(ms)
r=0; while [ $r -lt 20 ]; do hub -S call network.interface dump >/tmp/dump.json; r=$((r + 1)); done
t1=$(ms); c1=$(ticks $DZ)
echo "dezuru: dump of $((2 * n)) interfaces: $(((t1 - t0) / 20)) ms per call (with the hub tool), daemon CPU $(awk -v a=$c0 -v b=$c1 -v hz=$hz 'BEGIN {printf "%.1f", (b - a) * 1000 / hz / 20}') ms; $(wc -c </tmp/dump.json) bytes of JSON"
kill $DZ
EOF2
sh "$src/tools/sandbox" -r "$build/root" -s "$dir" -- /bin/sh /scratch/inner.sh "$n" "$runs"
