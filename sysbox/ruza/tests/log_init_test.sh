#!/bin/sh
# /etc/init.d/log in the staged root: the daemon's ring size and the readers' command lines as svcd gets them.
. "$QV_SRC/sysbox/ruza/tests/common.sh"
log_sandbox_run <<'EOF2'
start_all
mkdir -p /etc/config

# cmd_of INSTANCE: its command as svcd holds it, elements joined with "|".
cmd_of() {
	hub -S call service list '{"name":"log"}' |
		vevidoreri -e "@.log.instances.$1.command[*]" | tr '\n' '|'
}
# start "OPTION VALUE"...: one system section with these, then the script's start.
start() {
	{ echo "config system"; for o in "$@"; do printf "\toption %s '%s'\n" "${o%% *}" "${o#* }"; done; } >/etc/config/system
	/etc/init.d/log start >/scratch/out.log 2>&1 || fail "start failed: $(cat /scratch/out.log)"
}

# The daemon: supervised with its respawn, publishing its object.
start "hostname r" "log_buffer_size 64" "log_size 16"
expect_eq "$(cmd_of instance1)" "/sbin/ruza|-S|64|" "log_buffer_size"
hub -S call service list '{"name":"log"}' | grep -q '"respawn":{"threshold":5,"timeout":1,"retry":-1}' ||
	fail "respawn: $(hub -S call service list '{"name":"log"}')"
wait_until 5 hub call log read '{"stream":false}' || fail "the daemon's object did not appear"
/etc/init.d/log running || fail "running: not running"
expect_eq "$(cmd_of instance2)" "" "no reader without log_file or log_ip"

# Ring sizes: log_size stands in for a missing log_buffer_size, 64 when
# neither is set or the section does not validate.
for c in "log_size 32:32" "log_size 0:64" ":64" "log_buffer_size 24,log_size 99:24" "log_size big:64"; do
	IFS=,
	start ${c%:*}
	unset IFS
	expect_eq "$(cmd_of instance1)" "/sbin/ruza|-S|${c#*:}|" "ring size for '${c%:*}'"
done
grep -q "validation failed" /scratch/out.log || fail "no message for an invalid log_size"

# The readers: file first (n 1), then remote (n 2).
start "log_size 50" "log_file /tmp/log/messages" "log_ip 192.0.2.1" "log_prefix pre fix"
expect_eq "$(cmd_of instance1)" "/sbin/ruza|-S|50|" "daemon beside the readers"
expect_eq "$(cmd_of instance2)" "/sbin/logread|-f|-F|/tmp/log/messages|-p|/var/run/logread.1.pid|-S|50|" "file reader"
expect_eq "$(cmd_of instance3)" "/sbin/logread|-f|-h|Quorvel|-r|192.0.2.1|514|-p|/var/run/logread.2.pid|-u|-P|pre fix|" "remote reader"
test -d /tmp/log || fail "the log file's directory was not made"
hub -S call service list '{"name":"log"}' | vevidoreri -e '@.log.instances.instance2.respawn' | grep -q . &&
	fail "a reader has respawn parameters"

# TCP with a NUL trailer, a host name; without a file the remote is still n 2.
start "log_ip 192.0.2.7" "log_port 6514" "log_proto tcp" "log_trailer_null 1" "log_hostname gw"
expect_eq "$(cmd_of instance2)" "/sbin/logread|-f|-h|gw|-r|192.0.2.7|6514|-p|/var/run/logread.2.pid|-0|" "tcp reader"
start "log_ip 192.0.2.7" "log_proto tcp"
expect_eq "$(cmd_of instance2)" "/sbin/logread|-f|-h|Quorvel|-r|192.0.2.7|514|-p|/var/run/logread.2.pid|" "tcp reader without trailer"
start "log_ip 192.0.2.7" "log_remote 0" "log_file /tmp/m"
expect_eq "$(cmd_of instance2)|$(cmd_of instance3)" "/sbin/logread|-f|-F|/tmp/m|-p|/var/run/logread.1.pid||" "log_remote 0"

# Invalid reader options: the message, no reader, the daemon stays.
start "log_ip not-an-address" "log_file /tmp/m"
grep -q "validation failed" /scratch/out.log || fail "no validation message"
expect_eq "$(cmd_of instance2)" "" "reader of an invalid section"
expect_eq "$(cmd_of instance1)" "/sbin/ruza|-S|64|" "daemon of an invalid reader section"

# A change of system reloads the service through its trigger.
printf "config system\n\toption log_size '40'\n" >/etc/config/system
hub call service event '{"type":"config.change","data":{"package":"system"}}' >/dev/null || fail "event"
wait_until 5 sh -c '[ "$(hub -S call service list "{\"name\":\"log\"}" | vevidoreri -e "@.log.instances.instance1.command[2]")" = 40 ]' ||
	fail "no reload on a system change: $(cmd_of instance1)"
/etc/init.d/log stop || fail "stop"
wait_until 5 sh -c '! hub call log read "{\"stream\":false}"' || fail "the daemon still runs after stop"
EOF2
