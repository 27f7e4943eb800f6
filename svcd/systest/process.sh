# The process an instance gets: environment, limits, identity, pid file, output relay, change detection.
. "$QV_SRC/svcd/systest/common.sh"
sandbox_run <<'EOF'
start_syslog
start_all

# Environment, limits and pid file, seen from inside the process.
printf '#!/bin/sh\nsed -n "s/^SigIgn:[[:space:]]*//p" /proc/self/status >/tmp/rc-sigign\n' >/etc/init.d/p
chmod 755 /etc/init.d/p
set_ok '{"name":"p","instances":{"e":{"command":["/bin/sh","-c","ls -l /proc/$$/fd >/tmp/fds; echo \"$FOO $BAR $LD_PRELOAD\" >/tmp/env; sed -n \"s/^SigIgn:[[:space:]]*//p\" /proc/self/status >/tmp/sigign; ulimit -c >/tmp/core; ulimit -Hc >>/tmp/core; ulimit -n >/tmp/nofile; ulimit -Hn >>/tmp/nofile; exec sleep 1000"],"env":{"FOO":"foo","BAR":"b a r"},"limits":{"core":"unlimited","nofile":"1024","stack":"junk","bogus":"1"},"pidfile":"/tmp/p.pid"}}}'
# The last file, and both its lines (the file has content after the first).
wait_until 30 sh -c '[ "$(grep -c . /tmp/nofile)" -ge 2 ]' || fail "instance did not run"
expect_eq "$(cat /tmp/env)" "foo b a r " "environment"
# (Descriptors svcd itself inherited from the test may stay; its own must not.)
expect_eq "$(grep -c "socket:\|anon_inode:" /tmp/fds)" 0 "svcd's sockets or event descriptors in the instance"
expect_eq "$(( 0x$(cat /tmp/sigign) & 0x1000 ))" 4096 "SIGPIPE ignored, as in svcd"
# The service's init script, by contrast, gets SIGPIPE at its default.
wait_until 5 test -s /tmp/rc-sigign || fail "running action not run"
expect_eq "$(( 0x$(cat /tmp/rc-sigign) & 0x1000 ))" 0 "SIGPIPE of an init script"
expect_eq "$(cat /tmp/core | tr '\n' ' ')" "unlimited unlimited " "core unlimited"
hard=$(ulimit -Hn)
expect_eq "$(cat /tmp/nofile | tr '\n' ' ')" "1024 $hard " "nofile soft only"
expect_eq "$(cat /tmp/p.pid)" "$(pid_of p e)" "pid file"

# Identity: a known user runs as that user; an unknown one is refused.
set_ok '{"name":"u","instances":{"n":{"command":["/bin/sh","-c","id -u >/tmp/uid; id -g >>/tmp/uid; exec sleep 1000"],"user":"nobody"},"x":{"command":["/bin/sleep","1000"],"user":"no-such-user"},"g":{"command":["/bin/sleep","1000"],"group":"no-such-group"}}}'
# Both lines: the file has content as soon as the first is written.
wait_until 30 sh -c '[ "$(grep -c . /tmp/uid)" -ge 2 ]' || fail "user instance did not run"
expect_eq "$(cat /tmp/uid | tr '\n' ' ')" "65534 65534 " "uid and gid of nobody"
usleep 300000
running u x && fail "instance with an unknown user runs"
running u g && fail "instance with an unknown group runs"
log_has "Not starting instance u::x, user no-such-user does not exist" || fail "no refusal line for user"
log_has "Not starting instance u::g, group no-such-group does not exist" || fail "no refusal line for group"

# Relay: lines at info and err, under prog[pid], with the facility.
set_ok '{"name":"o","instances":{"r":{"command":["/bin/sh","-c","echo to-stdout; echo to-stderr >&2; printf partial; exec sleep 1000"],"stdout":true,"stderr":true,"facility":"LOCAL3"},"q":{"command":["/bin/sh","-c","echo silent-line; exec sleep 1000"]}}}'
wait_until 5 grep -q to-stderr /tmp/messages || fail "stderr not relayed"
pr=$(pid_of o r)
grep -q "local3.info sh\[$pr\]: to-stdout" /tmp/messages || fail "stdout line: $(grep to-stdout /tmp/messages)"
grep -q "local3.err sh\[$pr\]: to-stderr" /tmp/messages || fail "stderr line: $(grep to-stderr /tmp/messages)"
grep -q partial /tmp/messages && fail "unterminated line logged"
usleep 200000
grep -q silent-line /tmp/messages && fail "output without stdout relayed"
# A 5000-byte line goes out as two records, 4096 bytes and the rest (the
# sink shortens each record, so only their number is checked).
set_ok '{"name":"o","instances":{"r":{"command":["/bin/sh","-c","head -c 5000 /dev/zero | tr \"\\\\0\" L; echo; exec sleep 1000"],"stdout":true}}}'
wait_until 5 grep -q 'LLLL$' /tmp/messages || fail "long line not relayed"
usleep 200000
expect_eq "$(grep -c 'LLLL' /tmp/messages)" 2 "long line records"

# Relayed lines reach syslog whole: up to the 4096-byte read buffer as one
# record, a longer one in 4096-byte pieces (a sink that keeps each datagram
# whole stands in for syslogd here).
kill $SYSLOGD; wait $SYSLOGD 2>/dev/null; rm -f /dev/log
/scratch/logsink /tmp/sink &
wait_until 5 test -S /dev/log || fail "log sink did not come up"
set_ok '{"name":"o","instances":{"r":{"command":["/bin/sh","-c","head -c 3000 /dev/zero | tr \"\\\\0\" M; echo; head -c 5000 /dev/zero | tr \"\\\\0\" N; echo; exec sleep 1000"],"stdout":true}}}'
wait_until 5 grep -q 'NNNN$' /tmp/sink || fail "long lines not relayed"
run() { grep -o "$1$1*" /tmp/sink | awk '{ printf "%d ", length($0) }'; }
expect_eq "$(run M)" "3000 " "a 3000-byte line"
expect_eq "$(run N)" "4096 904 " "a 5000-byte line"

# Change detection: file content and network device index.
echo one >/tmp/conf
ip link add vq0 type veth peer name vq1 || fail "veth"
D='{"name":"d","instances":{"f":{"command":["/bin/sleep","1000"],"file":["/tmp/conf"],"netdev":["vq0"]}}}'
set_ok "$D"
wait_until 5 running d f || fail "d not started"
p1=$(pid_of d f)
set_ok "$D"
expect_eq "$(pid_of d f)" "$p1" "unchanged file and device"
echo two >/tmp/conf
set_ok "$D"
wait_until 10 sh -c "p=\$(hub -S call service list | sed -n 's/.*\"f\":{\"running\":true,\"pid\":\([0-9]*\).*/\1/p'); [ -n \"\$p\" ] && [ \$p != $p1 ]" || fail "file change did not restart"
p2=$(pid_of d f)
ip link del vq0
ip link add vq0 type veth peer name vq1
set_ok "$D"
wait_until 10 sh -c "p=\$(hub -S call service list | sed -n 's/.*\"f\":{\"running\":true,\"pid\":\([0-9]*\).*/\1/p'); [ -n \"\$p\" ] && [ \$p != $p2 ]" || fail "recreated device did not restart"
EOF
