#!/bin/sh
# The sysctl script over a stand-in settings tree (the sandbox's own /proc/sys reaches the host's kernel): memory reserves, router advertisements, the shipped files.
. "$QV_SRC/svcd/systest/common.sh"
sandbox_run <<'IN'
keys='vm/min_free_kbytes net/ipv4/ipfrag_low_thresh net/ipv4/ipfrag_high_thresh
net/ipv6/ip6frag_low_thresh net/ipv6/ip6frag_high_thresh
net/netfilter/nf_conntrack_frag6_low_thresh net/netfilter/nf_conntrack_frag6_high_thresh
kernel/panic kernel/core_pattern net/ipv4/tcp_fin_timeout net/netfilter/nf_conntrack_max
net/ipv6/conf/default/accept_ra net/ipv6/conf/all/accept_ra net/ipv6/conf/eth0/accept_ra'
mount -t tmpfs fake /proc/sys || fail "no stand-in tree"
for k in $keys; do
	mkdir -p "/proc/sys/${k%/*}" && echo 9 >"/proc/sys/$k"
done
get() { cat "/proc/sys/$1"; }

# run_with KB: the script started with that much memory.
run_with() {
	printf 'MemTotal:       %s kB\n' "$1" >/tmp/meminfo
	mount --bind /tmp/meminfo /proc/meminfo
	/etc/init.d/sysctl start || fail "start with $1 kB"
	umount /proc/meminfo
}

for row in 262144:16384:9 65537:16384:9 65536:8192:9 32769:8192:9 32768:1024:393216; do
	echo 9 >/proc/sys/net/ipv4/ipfrag_low_thresh
	run_with "${row%%:*}"
	row=${row#*:}
	expect_eq "$(get vm/min_free_kbytes)" "${row%%:*}" "min_free_kbytes"
	expect_eq "$(get net/ipv4/ipfrag_low_thresh)" "${row#*:}" "ipfrag_low_thresh"
done
expect_eq "$(get net/netfilter/nf_conntrack_frag6_high_thresh)" 524288 "frag6 high threshold"
for i in default all eth0; do
	expect_eq "$(get net/ipv6/conf/$i/accept_ra)" 0 "accept_ra of $i"
done
expect_eq "$(get kernel/panic)" 3 "kernel.panic"
expect_eq "$(get kernel/core_pattern)" /tmp/%e.%t.%p.%s.core "core pattern"
expect_eq "$(get net/netfilter/nf_conntrack_max)" 16384 "conntrack max"

# Local settings come last and win.
echo net.ipv4.tcp_fin_timeout=45 >>/etc/sysctl.conf
run_with 262144
expect_eq "$(get net/ipv4/tcp_fin_timeout)" 45 "local setting"
IN
