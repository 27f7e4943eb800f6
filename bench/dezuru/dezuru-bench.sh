#!/bin/sh
# Network daemon figures, in a sandbox network namespace: bring-up of N static
# interfaces with 10 addresses and 10 routes each against the same kernel
# state applied by `ip -batch`; an unchanged reload (time and kernel changes
# counted with `ip monitor`); RSS; `dump` of 2N interfaces.
#   sh bench/dezuru/dezuru-bench.sh BUILD_DIR   (the staged root: BUILD_DIR/root)
set -e
build=$(cd "${1:?usage: dezuru-bench.sh BUILD_DIR}" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
n=${N:-100}
dir=$(mktemp -d /tmp/dezuru-bench.XXXXXX)
trap 'rm -rf "$dir"' EXIT

for t in ip; do
	p=$(command -v $t)
	mkdir -p "$dir/host/bin" "$dir/host/lib"
	cp -L "$p" "$dir/host/bin/"
	ldd "$p" | awk '/=> \//{print $3}' | while read -r l; do cp -L "$l" "$dir/host/lib/"; done
done

cp "$src/bench/dezuru/reload-changes.sh" "$dir/"
cat >"$dir/inner.sh" <<'EOF2'
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
n=$1
ip() { LD_LIBRARY_PATH=/scratch/host/lib /scratch/host/bin/ip "$@"; }
ms() { awk '{printf "%d", $1 * 1000}' /proc/uptime; }
ticks() { awk '{print $14 + $15}' /proc/$1/stat; }
naddr() { ip -o -4 addr show | grep -c ' inet 10\.'; }
nroute() { ip -4 route show | grep -c '^100\.'; }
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
	k=0; while [ $k -lt 10 ]; do echo "addr add 10.$i.$k.1/24 dev b$i"; k=$((k + 1)); done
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

veths
t0=$(ms)
ip -batch /tmp/state.batch
t1=$(ms)
[ "$(naddr)" = $((n * 10)) ] && [ "$(nroute)" = $((n * 10)) ] || echo "ip -batch: state incomplete"
batch=$((t1 - t0))
unveths
veths

/sbin/hubd & while [ ! -S /var/run/hub.sock ]; do usleep 20000; done
t0=$(ms)
/sbin/dezuru -S -l 0 >/tmp/dezuru.log 2>&1 & DZ=$!
while [ "$(naddr)" != $((n * 10)) ] || [ "$(nroute)" != $((n * 10)) ]; do usleep 5000; done
t1=$(ms)
up=$((t1 - t0))
echo "dezuru: bring-up of $n interfaces (10 addresses, 10 routes each): $up ms; ip -batch of the same state: $batch ms; ratio $(awk -v a=$up -v b=$batch 'BEGIN {printf "%.2f", b ? a / b : 0}')"
echo "dezuru: daemon CPU during bring-up: $(($(ticks $DZ) * 1000 / $(getconf CLK_TCK 2>/dev/null || echo 100))) ms"
echo "dezuru: RSS with $n interfaces: $(awk '/VmRSS/ {print $2}' /proc/$DZ/status) KiB"

. /scratch/reload-changes.sh
reload_changes "$n interfaces" address route link

i=0
while [ $i -lt $n ]; do printf "\nconfig interface 'x%d'\n\toption proto 'none'\n" $i; i=$((i + 1)); done >>/etc/config/network
hub call network reload
t0=$(ms)
r=0; while [ $r -lt 10 ]; do hub -S call network.interface dump >/tmp/dump.json; r=$((r + 1)); done
t1=$(ms)
echo "dezuru: dump of $((2 * n)) interfaces: $(((t1 - t0) / 10)) ms per call (with the hub tool), $(wc -c </tmp/dump.json) bytes of JSON; status $?"
kill $DZ
EOF2
sh "$src/tools/sandbox" -r "$build/root" -s "$dir" -- /bin/sh /scratch/inner.sh "$n"
