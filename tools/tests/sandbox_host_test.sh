#!/bin/sh
# Nothing in the sandbox reaches the host: devices, capabilities, kernel log
# and settings, over fresh /proc, /sys and /dev mounts, and the sandbox ends
# with its runner.
set -e
sb=$QV_SANDBOX
scr=$(mktemp -d /tmp/sandbox-host.XXXXXX)
trap 'rm -rf "$scr"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cat > "$scr/inside.sh" <<'IN'
out=/scratch/result
say() { echo "$*" >> $out; }
# await CONDITION: waits up to 5 s for the watcher to act.
await() { i=0; while ! eval "$1"; do [ $i -lt 500 ] || return 1; usleep 10000; i=$((i+1)); done; }
check() { if eval "$2"; then say "ok $1"; else say "FAIL $1"; fi; }

check "only the board's devices listed" '[ "$(ls /sys/dev/char | sort | tr "\n" " ")" = "10:200 1:3 1:5 1:7 1:8 1:9 4:64 5:0 5:1 5:2 " ] && [ -z "$(ls /sys/dev/block)$(ls /sys/bus)" ]'
check "no kernel-log node" '[ ! -e /dev/kmsg ] && ! mknod /tmp/kmsg c 1 11 2>/dev/null'
check "no host disk node" '! mknod /tmp/disk b 8 0 2>/dev/null && ! mknod /tmp/serial c 4 65 2>/dev/null'
check "a console node is the console" 'mknod /tmp/console c 5 1 && [ "$(stat -L -c %t:%T /tmp/console)" = "$(stat -L -c %t:%T /dev/console)" ]'
check "memory node and fifo allowed" 'mknod /tmp/null c 1 3 && mkfifo /tmp/fifo'
check "nodes on the root never open" 'mknod /root/null c 1 3 && ! cat /root/null 2>/dev/null'
check "/proc/kmsg reads empty" '[ -c /proc/kmsg ] && [ -z "$(cat /proc/kmsg)" ]'
check "kernel settings read-only" '! echo 1 2>/dev/null > /proc/sys/kernel/printk_ratelimit && echo 1 > /proc/sys/net/ipv4/ip_forward'
check "no host-wide file systems" 'mkdir /tmp/d && ! mount -t devtmpfs devtmpfs /tmp/d 2>/dev/null && ! mount -t securityfs s /tmp/d 2>/dev/null && ! mount -t cgroup2 c /tmp/d 2>/dev/null'
check "debugfs an empty stand-in" 'mount -t debugfs debugfs /sys/kernel/debug && [ -z "$(ls /sys/kernel/debug)" ] && ! touch /sys/kernel/debug/x 2>/dev/null'
check "/sys read-only" '! touch /sys/kernel/x 2>/dev/null'
# Bounding set: host-wide ones dropped, reboot, mounts, network and nodes kept.
bnd=$(sed -n "s/^CapBnd:\t//p" /proc/self/status)
for c in 25:SYS_TIME 16:SYS_MODULE 34:SYSLOG 17:SYS_RAWIO; do
	check "no CAP_${c#*:}" '[ $(( (0x$bnd >> ${c%%:*}) & 1 )) = 0 ]'
done
for c in 22:SYS_BOOT 21:SYS_ADMIN 12:NET_ADMIN 27:MKNOD; do
	check "CAP_${c#*:} kept" '[ $(( (0x$bnd >> ${c%%:*}) & 1 )) = 1 ]'
done
# The clock is the host's: tried only once the capability is known to be gone.
check "clock not settable" '[ $(( (0x$bnd >> 25) & 1 )) = 0 ] && busybox date -s 2001-01-01 2>&1 | grep -q "not permitted"'

# A mount and network namespace of its own inside (as `ip netns exec` makes
# one), with a fresh /sys of its own.
check "nested /sys guarded" 'unshare -m -n sh -c "mount -t sysfs sysfs /sys && [ -z \"\$(ls /sys/dev/block)\" ] && [ ! -e /sys/dev/char/1:11 ] && ! touch /sys/kernel/x 2>/dev/null"'

# A fresh /proc: the board's command line, an empty log, read-only settings.
mount -t proc proc /proc
check "fresh /proc guarded" 'await "[ -c /proc/kmsg ]" && [ "$(cat /proc/cmdline)" = "console=ttyS0,115200 board=1" ] && ! echo 1 2>/dev/null > /proc/sys/kernel/printk_ratelimit'
check "device tree shown" '[ "$(tr -d "\000" < /sys/firmware/devicetree/base/compatible)" = "vazureva,vez33a" ] && [ -d /sys/firmware/devicetree/base/leds/usr ]'

# A fresh /dev gets its nodes and the console links; a node that a redirection
# made into a regular file, or that was removed, comes back as the device.
mount -t tmpfs dev /dev
check "fresh /dev filled" 'await "[ -c /dev/null ] && [ -c /dev/urandom ] && [ -e /dev/console ] && [ -e /dev/ttyS0 ]"'
rm /dev/null; : > /dev/null 2>&1 || true
check "regular /dev/null replaced" 'await "[ -c /dev/null ]"'
rm /dev/zero /dev/console
check "removed nodes made again" 'await "[ -c /dev/zero ] && [ -e /dev/console ]"'
IN
"$sb" -s "$scr" -k "console=ttyS0,115200 board=1" -d "$QV_BUILD/loader/board.dtb" -- /bin/sh /scratch/inside.sh
cat "$scr/result"
grep -q FAIL "$scr/result" && fail "host hiding"
[ "$(grep -c '^ok' "$scr/result")" -ge 20 ] || fail "not every check ran"

# More device nodes (-D) only in a throw-away guest, never on this machine.
out=$("$sb" -D 10:130 -- /bin/true 2>&1) && fail "-D accepted outside a guest"
case $out in *"only inside a guest"*) ;; *) fail "-D refusal: $out" ;; esac

# gone PID: waits up to 10 s for PID to end.
gone() { i=0; while [ -e "/proc/$1" ]; do [ $i -lt 1000 ] || return 1; sleep 0.01; i=$((i+1)); done; }
. "$QV_SRC/tools/tests/peer_net.sh"
# init_of SHARE: process 1 of the sandbox once its command is up.
init_of() {
	i=0
	while [ ! -e "$1/up" ]; do [ $i -lt 1000 ] || return 1; sleep 0.01; i=$((i+1)); done
	sandbox_init "$1"
}

# The runner killed: the sandbox's process 1 ends with it.
mkdir "$scr/a"
sh -c '"$0" -s "$1" -- sh -c "touch /scratch/up; exec sleep 1000" & wait' "$sb" "$scr/a" &
runner=$!
init=$(init_of "$scr/a")
[ -n "$init" ] || fail "no sandbox found"
kill -KILL "$runner"
gone "$init" || { kill -KILL "$init"; fail "sandbox outlived its runner"; }

# The terminal killed (its tmux session): the sandbox ends too.
mkdir "$scr/b"
tm="tmux -L qv-sandbox-test-$$"
$tm new-session -d -s run "sh $sb -s $scr/b -- sh -c 'touch /scratch/up; exec sleep 1000'"
init=$(init_of "$scr/b")
[ -n "$init" ] || { $tm kill-server; fail "no sandbox found in tmux"; }
$tm kill-server
gone "$init" || { kill -KILL "$init"; fail "sandbox outlived its terminal"; }
echo "sandbox host: ok"
