#!/bin/sh
# Network daemon figures for stacked devices and rules, in a sandbox network
# namespace: N bridges of two veth members each with a static address, and R
# policy rules; bring-up time, then 10 unchanged reloads (time per call and
# kernel changes counted with `ip monitor link address route rule`).
# With VLANS=1 the members are VLANs on the veths: a dotted name (m0a.100)
# and a `device` section of type 8021q (v0b); this kernel has no 802.1Q, so
# the bench then runs in a guest (tools/vm-run, under emulation: compare its
# figures with a VLANS=0 run in the same guest, VM=1).
#   sh bench/dezuru/netdev-bench.sh BUILD_DIR   (the staged root: BUILD_DIR/root)
set -e
build=$(cd "${1:?usage: netdev-bench.sh BUILD_DIR}" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
n=${N:-50} r=${R:-200} v=${VLANS:-0}
if { [ "$v" = 1 ] || [ "${VM:-0}" = 1 ]; } && [ -z "${QV_IN_GUEST:-}" ]; then
	exec sh "$src/tools/vm-run" -t 900 -M 1024 -m 8021q -e QV_IN_GUEST=1 -e VLANS="$v" -e N="$n" -e R="$r" \
		-- sh "$src/bench/dezuru/netdev-bench.sh" "$build"
fi
dir=$(mktemp -d /tmp/dezuru-nbench.XXXXXX)
trap 'rm -rf "$dir"' EXIT
p=$(command -v ip)
mkdir -p "$dir/host/bin" "$dir/host/lib"
cp -L "$p" "$dir/host/bin/"
ldd "$p" | awk '/=> \//{print $3}' | while read -r l; do cp -L "$l" "$dir/host/lib/"; done

cp "$src/bench/dezuru/reload-changes.sh" "$dir/"
cat >"$dir/inner.sh" <<'EOF2'
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
n=$1 r=$2 v=$3
ip() { LD_LIBRARY_PATH=/scratch/host/lib /scratch/host/bin/ip "$@"; }
ms() { awk '{printf "%d", $1 * 1000}' /proc/uptime; }
ticks() { awk '{print $14 + $15}' /proc/$1/stat; }
i=0
while [ $i -lt $n ]; do
	for m in a b; do echo "link add m$i$m type veth peer name m$i$m-p"; echo "link set m$i$m-p up"; done
	i=$((i + 1))
done >/tmp/veth.batch
ip -batch /tmp/veth.batch
mkdir -p /etc/config
{
	i=0
	while [ $i -lt $n ]; do
		if [ "$v" = 1 ]; then
			printf "config device\n\toption name 'v%db'\n\toption type '8021q'\n\toption ifname 'm%db'\n\toption vid '%d'\n\n" $i $i $((100 + i))
			members="m${i}a.$((100 + i)) v${i}b"
		else
			members="m${i}a m${i}b"
		fi
		printf "config interface 'l%d'\n\toption type 'bridge'\n\toption ifname '%s'\n\toption proto 'static'\n\toption ipaddr '10.%d.0.1/24'\n\n" $i "$members" $i
		i=$((i + 1))
	done
	k=0
	while [ $k -lt $r ]; do
		printf "config rule\n\toption priority '%d'\n\toption src '10.%d.%d.0/24'\n\toption lookup '%d'\n\n" $((1000 + k)) $((k % n)) $((k / n)) $((100 + k % 50))
		k=$((k + 1))
	done
} >/etc/config/network
nbr() { ip -o link show type bridge | grep -c ' br-l'; }
nports() { ip -o link show | grep -c 'master br-l'; }
nrules() { ip rule | grep -c 'from 10\.'; }

/sbin/hubd & while [ ! -S /var/run/hub.sock ]; do usleep 20000; done
t0=$(ms)
/sbin/dezuru -S -l 0 >/tmp/dezuru.log 2>&1 & DZ=$!
while [ "$(nbr)" != $n ] || [ "$(nports)" != $((2 * n)) ] || [ "$(nrules)" != $r ] ||
	[ "$(ip -o -4 addr show | grep -c ' inet 10\.')" != $n ]; do usleep 5000; done
t1=$(ms)
what="$n bridges (2 members each) and $r rules"
[ "$v" != 1 ] || what="$n bridges (2 VLAN members each, dotted and 8021q) and $r rules"
echo "dezuru: bring-up of $what: $((t1 - t0)) ms; RSS $(awk '/VmRSS/ {print $2}' /proc/$DZ/status) KiB"

. /scratch/reload-changes.sh
reload_changes "$what" link address route rule
[ "$changes" = 0 ] || head -5 /tmp/changes
kill $DZ
EOF2
sh "$src/tools/sandbox" -r "$build/root" -s "$dir" -- /bin/sh /scratch/inner.sh "$n" "$r" "$v"
