#!/bin/sh
# The packet-steering hook in a guest of two processors, on the simulated
# radios' devices (four transmit queues, one receive queue each): masks
# written as "add" arrives, nothing for other actions, with default_ps 0, on
# one processor or while another run holds the lock.
set -u
: "${QV_ROOT:?}" "${QV_SRC:?}"
sh "$QV_SRC/tools/vm/need-module" mac80211_hwsim radios=2 || exit $?
[ "$(grep -c '^processor' /proc/cpuinfo)" = 2 ] || { echo "FAIL: the guest has not two processors"; exit 1; }
R=$(mktemp -d /tmp/smptune-root.XXXXXX)
fail() { echo "FAIL: $*"; exit 1; }
cp -a "$QV_ROOT/." "$R/"
mount -t proc proc "$R/proc"
mount -t sysfs sysfs "$R/sys"
mount --bind /dev "$R/dev"
mkdir -p "$R/tmp/lock"
fw() { /usr/sbin/chroot "$R" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }
q=/sys/class/net

# masks: rps_cpus and each xps_cpus of wlan0 and wlan1, in queue order.
masks() {
	for d in wlan0 wlan1; do
		printf '%s' "$d:$(cat $q/$d/queues/rx-0/rps_cpus)"
		for i in 0 1 2 3; do printf ' %s' "$(cat $q/$d/queues/tx-$i/xps_cpus)"; done
		echo
	done
}
clear() {
	for d in wlan0 wlan1; do
		echo 0 > $q/$d/queues/rx-0/rps_cpus
		for i in 0 1 2 3; do echo 0 > $q/$d/queues/tx-$i/xps_cpus; done
	done
}
# fixture FILE TEXT: TEXT (with \n escapes) stands in for /proc/FILE in the firmware's tree.
fixture() {
	printf '%b\n' "$2" > "$R/tmp/$1"
	mount --bind "$R/tmp/$1" "$R/proc/$1"
}
# globals [DEFAULT_PS]: the network configuration, with that default_ps.
globals() {
	printf "config globals 'globals'\n" > "$R/etc/config/network"
	[ -z "${1:-}" ] || printf "\toption default_ps '%s'\n" "$1" >> "$R/etc/config/network"
}
untouched="wlan0:0 0 0 0 0
wlan1:0 0 0 0 0"
tuned="wlan0:2 2 1 2 1
wlan1:2 2 1 2 1"
# The monitor device of the radios has no device link: never tuned.
mon=$(cat $q/hwsim0/queues/rx-0/rps_cpus)

# name | set-up (shell) | ACTION | masks after the dispatcher's run, rows split by ";"
while IFS='|' read -r name setup action want; do
	clear
	globals
	eval "$setup"
	fw sh -c "ACTION=$action exec /sbin/hotplug-call net"
	got=$(masks)
	case $want in untouched|tuned) eval "want=\$$want" ;; *) want=$(printf '%s' "$want" | tr ';' '\n') ;; esac
	[ "$got" = "$want" ] || fail "$name: got
$got
want
$want"
	for f in interrupts cpuinfo; do
		! grep -q " $R/proc/$f " /proc/mounts || umount "$R/proc/$f"
	done
done <<'CASES'
no interrupt line: processor 0, the other queues in turn||add|tuned
interrupts of hwsim1 counted on processor 1|fixture interrupts '           CPU0       CPU1\n 45:          0         57   fixture   hwsim1'|add|wlan0:2 2 1 2 1;wlan1:1 1 2 1 2
another action||remove|untouched
default_ps 0|globals 0|add|untouched
default_ps 1|globals 1|add|tuned
one processor|fixture cpuinfo 'processor\t: 0\nmodel name\t: QEMU'|add|untouched
CASES
[ "$(cat $q/hwsim0/queues/rx-0/rps_cpus)" = "$mon" ] || fail "the monitor device was tuned"

# DEBUG names each file written with its value.
clear
out=$(fw sh -c 'ACTION=add DEBUG=1; . /etc/hotplug.d/net/20-smp-tune' | grep wlan1)
expect="/sys/class/net/wlan1/queues/rx-0/rps_cpus = 2
/sys/class/net/wlan1/queues/tx-0/xps_cpus = 2
/sys/class/net/wlan1/queues/tx-1/xps_cpus = 1
/sys/class/net/wlan1/queues/tx-2/xps_cpus = 2
/sys/class/net/wlan1/queues/tx-3/xps_cpus = 1"
[ "$out" = "$expect" ] || fail "debug lines: $out"

# Another run holding the lock: status 1, nothing written.
clear
fw flock /var/lock/smp_tune.lock sleep 60 &
held=$!
n=0
until fw sh -c '! flock -n /var/lock/smp_tune.lock true'; do
	n=$((n + 1)); [ $n -lt 100 ] || fail "the lock was not taken"; sleep 0.05
done
fw sh -c 'ACTION=add; . /etc/hotplug.d/net/20-smp-tune'
rc=$?
kill "$held"
[ "$rc" = 1 ] || fail "status $rc with the lock held, not 1"
[ "$(masks)" = "$untouched" ] || fail "written with the lock held: $(masks)"
echo "smp-tune: ok"
