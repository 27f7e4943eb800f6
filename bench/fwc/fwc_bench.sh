#!/bin/sh
# Figures of the firewall compiler, in a sandbox of the staged root:
#   sh bench/fwc/fwc_bench.sh BUILD_DIR [ROOT]
# 1. `fwc start` of a configuration that yields about 1,000 IPv4 rules,
#    against `iptables-legacy-restore` of the same rule set (the save taken
#    after the start), in the same run;
# 2. growth: start and reload at 100, 1,000 and 10,000 configured rules,
#    with the time per installed rule;
# 3. `fwc reload` of an unchanged configuration, and `fwc print` alone.
# Each figure is the mean of several runs, measured inside the sandbox.
set -e
build=$(cd "${1:?usage: fwc_bench.sh BUILD_DIR [ROOT]}" && pwd)
root=${2:-$build/root}
here=$(cd "$(dirname "$0")" && pwd)
scr=$(mktemp -d)
trap 'rm -rf "$scr"' EXIT

cat >"$scr/bench.sh" <<'IN'
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
us() { local t=$EPOCHREALTIME; echo "${t%.*}${t#*.}"; }
# times_ms RUNS SETUP COMMAND...: mean and least wall time of COMMAND in
# milliseconds, SETUP (a shell command) run untimed before each run.  On a
# shared machine the least is the steadier figure.
times_ms() {
	local n=$1 setup=$2 i=0 sum=0 min= t0 t1
	shift 2
	while [ $i -lt $n ]; do
		eval "$setup" >/dev/null 2>&1
		t0=$(us)
		"$@" >/dev/null 2>&1
		t1=$(us)
		sum=$((sum + t1 - t0))
		[ -z "$min" ] || [ $((t1 - t0)) -lt $min ] && min=$((t1 - t0))
		i=$((i + 1))
	done
	awk -v d=$sum -v n=$n -v m=$min 'BEGIN { printf "%.1f %.1f", d / n / 1000, m / 1000 }'
}
# mean_ms RUNS SETUP COMMAND...: the mean alone.
mean_ms() {
	set -- $(times_ms "$@")
	echo "$1"
}
for t in filter nat mangle raw; do iptables-legacy -t $t -S >/dev/null; ip6tables-legacy -t $t -S >/dev/null; done
mkdir -p /etc/config

# config N: the shipped zones with N port rules from wan, IPv4 only.
config() {
	{
		sed 's/^#\toption disable_ipv6\t1/\toption disable_ipv6\t1/' /etc/config/firewall.shipped
		i=0
		while [ $i -lt "$1" ]; do
			printf 'config rule\n\toption src wan\n\toption proto tcp\n\toption dest_port %d\n\toption target ACCEPT\n\toption family ipv4\n' $((1000 + i))
			i=$((i + 1))
		done
	} > /etc/config/firewall
}
cp /etc/config/firewall /etc/config/firewall.shipped
rules() { iptables-legacy-save | grep -c '^-A'; }

config 930
fwc start >/dev/null 2>&1
n=$(rules)
iptables-legacy-save > /tmp/save
fwc flush >/dev/null 2>&1
# Taken in turns, so that a busy moment of the machine falls on both.
st=0 sm= rt=0 rm= i=0
while [ $i -lt 10 ]; do
	set -- $(times_ms 1 'fwc flush' fwc start) $(times_ms 1 'fwc flush' iptables-legacy-restore /tmp/save)
	st=$(awk -v a=$st -v b=$1 'BEGIN { print a + b }'); rt=$(awk -v a=$rt -v b=$3 'BEGIN { print a + b }')
	sm=$(awk -v a="$sm" -v b=$1 'BEGIN { print (a == "" || b < a) ? b : a }')
	rm=$(awk -v a="$rm" -v b=$3 'BEGIN { print (a == "" || b < a) ? b : a }')
	i=$((i + 1))
done
awk -v n=$n -v st=$st -v rt=$rt -v sm=$sm -v rm=$rm 'BEGIN {
	printf "start of %d rules: fwc %.1f ms (least %.1f), iptables-legacy-restore %.1f ms (least %.1f), ratio %.2f (of the least %.2f)\n",
		n, st / 10, sm, rt / 10, rm, st / rt, sm / rm }'
reload=$(mean_ms 5 'true' fwc reload)
print=$(mean_ms 5 'true' fwc print)
echo "unchanged reload of $n rules: ${reload} ms; print: ${print} ms"

echo "growth (configured rules, installed rules, start ms, reload ms, restore ms, start us/rule, reload us/rule):"
for c in 100 1000 10000; do
	config $c
	fwc flush >/dev/null 2>&1
	fwc start >/dev/null 2>&1
	n=$(rules)
	runs=5
	[ $c = 10000 ] && runs=2
	iptables-legacy-save > /tmp/save
	s=$(mean_ms $runs 'fwc flush' fwc start)
	r=$(mean_ms $runs 'true' fwc reload)
	x=$(mean_ms $runs 'fwc flush' iptables-legacy-restore /tmp/save)
	awk -v c=$c -v n=$n -v s=$s -v r=$r -v x=$x 'BEGIN { printf "  %6d %6d %9.1f %9.1f %9.1f %7.1f %7.1f\n", c, n, s, r, x, s * 1000 / n, r * 1000 / n }'
done
IN
sh "$here/../../tools/sandbox" -r "$root" -s "$scr" -- /bin/sh /scratch/bench.sh
