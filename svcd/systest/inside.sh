# Helpers of the svcd sandbox tests, sourced inside the sandbox.
set -u
export PATH=/usr/sbin:/usr/bin:/sbin:/bin

fail() {
	echo "FAIL: $*"
	cp /tmp/svcd.log /scratch/svcd.log 2>/dev/null
	cp /tmp/messages /scratch/messages 2>/dev/null
	exit 1
}

pass() {
	echo "PASS"
	exit 0
}

# wait_until SECONDS COMMAND...: polls every 50 ms.
wait_until() {
	n=$(($1 * 20))
	shift
	while ! "$@" >/dev/null 2>&1; do
		n=$((n - 1))
		[ $n -gt 0 ] || return 1
		usleep 50000
	done
}

start_syslog() {
	syslogd -n -O /tmp/messages &
	SYSLOGD=$!
	wait_until 5 test -S /dev/log || fail "syslogd did not come up"
}

start_hubd() {
	/sbin/hubd &
	HUBD=$!
	wait_until 5 test -S /var/run/hub.sock || fail "hubd did not come up"
}

start_svcd() {
	/sbin/svcd -S -d 4 >>/tmp/svcd.log 2>&1 &
	SVCD=$!
	wait_until 5 hub call service list || fail "svcd did not publish service"
}

start_all() {
	start_hubd
	start_svcd
}

# subscribe_service FILE [OPTION]: `hub subscribe service` appending to FILE,
# returned once the subscription is live (a probe service's start and stop
# came through), with FILE emptied again.
subscribe_service() {
	hub ${2:-} subscribe service >>"$1" 2>&1 &
	# Each new command restarts the probe, until a start comes through.
	i=0
	until grep -q instance.start "$1"; do
		[ $i -lt 100 ] || fail "the subscriber saw no notification"
		call set "{\"name\":\"probe\",\"instances\":{\"p\":{\"command\":[\"/bin/sleep\",\"100$i\"]}}}" >/dev/null
		usleep 100000
		i=$((i + 1))
	done
	call delete '{"name":"probe"}' >/dev/null
	wait_until 10 grep -q instance.stop "$1" || fail "the subscriber saw no probe stop"
	: >"$1"
}

# call METHOD JSON: compact reply on stdout, status in $?.
call() {
	hub -S call service "$@" 2>/dev/null
}

# set_ok JSON: `service set`, which must succeed.
set_ok() {
	call set "$1" >/dev/null || fail "service set $1"
}

# pid_of SERVICE INSTANCE: the running pid, empty when not running.
pid_of() {
	call list "{\"name\":\"$1\"}" | sed -n "s/.*\"$2\":{\"running\":true,\"pid\":\([0-9]*\).*/\1/p"
}

# running SERVICE INSTANCE: true while a process runs.
running() {
	[ -n "$(pid_of "$1" "$2")" ]
}

expect_eq() {
	[ "$1" = "$2" ] || fail "$3: got '$1', want '$2'"
}

expect_ne() {
	[ "$1" != "$2" ] || fail "$3: both '$1'"
}

# log_has TEXT: svcd's own log holds the text.
log_has() {
	grep -qF -- "$1" /tmp/svcd.log
}
