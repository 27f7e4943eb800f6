#!/bin/sh
# rc.common in the staged root: dispatch and help, the rc.d links, USE_SVCD actions against the real svcd, the service lock, service.sh.
. "$QV_SRC/svcd/systest/common.sh"
sandbox_run <<'EOF'
set +u
# The tree's own links stay out of the counts below.
rm -rf /etc/rc.d; mkdir -p /etc/init.d /etc/rc.d

# --- Dispatch and help of a plain script.
cat >/etc/init.d/plain <<'S'
#!/bin/sh /etc/rc.common
START=19
EXTRA_COMMANDS="killclients"
EXTRA_HELP="	killclients Kill all clients"
start() { echo "start $#:$*" >>/tmp/calls; }
stop() { echo "stop $#:$*" >>/tmp/calls; }
killclients() { echo "killclients $*" >>/tmp/calls; }
S
chmod +x /etc/init.d/plain
printf 'Syntax: /etc/init.d/plain [command]\n\nAvailable commands:\n\tstart\tStart the service\n\tstop\tStop the service\n\trestart\tRestart the service\n\treload\tReload configuration files (or restart if service does not implement reload)\n\tenable\tEnable service autostart\n\tdisable\tDisable service autostart\n\tkillclients Kill all clients\n' >/tmp/help
for act in "" help bogus running trace "start stop" '*'; do
	/etc/init.d/plain "$act" >/tmp/out 2>&1
	expect_eq "$?" 0 "status of '$act'"
	cmp -s /tmp/out /tmp/help || fail "help for '$act': $(cat /tmp/out)"
done
: >/tmp/calls
/etc/init.d/plain killclients now
/etc/init.d/plain restart a "b c"
/etc/init.d/plain reload x
/etc/init.d/plain boot y
/etc/init.d/plain shutdown z
expect_eq "$(cat /tmp/calls | tr '\n' '|')" "killclients now|stop 2:a b c|start 2:a b c|stop 1:x|start 1:x|start 1:y|stop 0:|" "default actions"

# --- Links: START only, START and STOP, neither; enabled looks at the start link.
cat >/etc/init.d/both <<'S'
#!/bin/sh /etc/rc.common
START=20
STOP=90
S
printf '#!/bin/sh /etc/rc.common\n' >/etc/init.d/none
chmod +x /etc/init.d/both /etc/init.d/none
/etc/init.d/plain enable || fail "enable with START"
/etc/init.d/both enable || fail "enable with START and STOP"
/etc/init.d/none enable && fail "enable without START or STOP succeeded"
expect_eq "$(cd /etc/rc.d && ls | tr '\n' ' ')" "K90both S19plain S20both " "links made"
expect_eq "$(readlink /etc/rc.d/K90both)" "../init.d/both" "link target"
/etc/init.d/plain enabled || fail "enabled with the start link"
rm /etc/rc.d/S20both
/etc/init.d/both enabled && fail "enabled with only the stop link"
ln -s ../init.d/both /etc/rc.d/S05both
ln -s ../init.d/both /etc/rc.d/K77both
ln -s ../init.d/plain /etc/rc.d/S50bothx
/etc/rc.d/S05both disable
expect_eq "$(cd /etc/rc.d && ls | tr '\n' ' ')" "S19plain S50bothx " "disable, through a link, with old numbers"
# Another root: links go there, the running system's are left alone.
mkdir -p /tmp/inst/etc/init.d /tmp/inst/lib
cp -a /lib/functions.sh /lib/functions /tmp/inst/lib/
cp /etc/init.d/both /tmp/inst/etc/init.d/
PKG_INSTROOT=/tmp/inst /etc/rc.common /tmp/inst/etc/init.d/both enable
expect_eq "$(ls /tmp/inst/etc/rc.d | tr '\n' ' ')" "K90both S20both " "links under PKG_INSTROOT"

# --- USE_SVCD against svcd.
start_all
cat >/etc/init.d/svc <<'S'
#!/bin/sh /etc/rc.common
START=50
USE_SVCD=1
start_service() {
	for i in a b; do
		svcd_open_instance $i
		svcd_set_param command /bin/sleep "$(cat /tmp/arg_$i)"
		svcd_close_instance
	done
}
stop_service() { echo "stop_service $*" >>/tmp/hooks; }
service_started() { echo "service_started $*" >>/tmp/hooks; }
service_stopped() { echo "service_stopped $*" >>/tmp/hooks; }
service_running() { svcd_running svc "$@"; }
S
chmod +x /etc/init.d/svc
echo 100 >/tmp/arg_a
echo 200 >/tmp/arg_b
/etc/init.d/svc start || fail "svcd start"
wait_until 5 running svc a || fail "instance a did not start"
wait_until 5 running svc b || fail "instance b did not start"
a1=$(pid_of svc a) b1=$(pid_of svc b)
/etc/init.d/svc running a || fail "running a"
/etc/init.d/svc running nosuch && fail "running for a missing instance"
# Reload without reload_service sends the description again: only the
# changed instance restarts.
echo 300 >/tmp/arg_b
/etc/init.d/svc reload || fail "reload"
wait_until 5 sh -c '[ -n "$(hub -S call service list "{\"name\":\"svc\"}" | grep "sleep\",\"300")" ]' || fail "b not updated"
wait_until 5 running svc b || fail "b not running after reload"
expect_eq "$(pid_of svc a)" "$a1" "unchanged instance kept its process"
expect_ne "$(pid_of svc b)" "$b1" "changed instance restarted"
# stop with an instance deletes only that one.
/etc/init.d/svc stop b || fail "stop b"
wait_until 5 sh -c '! hub -S call service list "{\"name\":\"svc\"}" | grep -q "\"b\""' || fail "b not deleted"
running svc a || fail "a stopped with b"
/etc/init.d/svc stop || fail "stop"
call list '{"name":"svc"}' | grep -q '"svc"' && fail "service left after stop"
/etc/init.d/svc running a && fail "running after stop"
expect_eq "$(tr '\n' '|' </tmp/hooks)" "service_started |service_started |stop_service b|service_stopped b|stop_service |service_stopped |" "hooks"
# reload_service replaces the resend.
cat >/etc/init.d/rl <<'S'
#!/bin/sh /etc/rc.common
USE_SVCD=1
reload_service() { echo "reload_service $*" >>/tmp/rl; }
start_service() { echo start_service >>/tmp/rl; }
S
chmod +x /etc/init.d/rl
/etc/init.d/rl reload x y
expect_eq "$(cat /tmp/rl)" "reload_service x y" "reload_service"

# --- The service lock: runs of one service wait for each other, runs of
# another service do not.
cat >/etc/init.d/slow <<'S'
#!/bin/sh /etc/rc.common
USE_SVCD=1
start_service() {
	echo "begin ${initscript##*/}" >>/tmp/lock.log
	sleep 1
	echo "end ${initscript##*/}" >>/tmp/lock.log
}
S
chmod +x /etc/init.d/slow
cp /etc/init.d/slow /etc/init.d/other
: >/tmp/lock.log
/etc/init.d/slow start & p1=$!
usleep 300000
/etc/init.d/slow start & p2=$!
usleep 300000
/etc/init.d/other start & p3=$!
wait $p1 $p2 $p3
expect_eq "$(tr '\n' '|' </tmp/lock.log)" "begin slow|begin other|end slow|begin slow|end other|end slow|" "lock order"
[ -e /var/lock/svcd_slow.lock ] || fail "no lock file"

# --- service.sh: the start-stop-daemon argument vector, element by element.
. /lib/functions/service.sh
cp /usr/bin/flock /tmp/d
# vec FUNCTION ARGS...: the command line that SERVICE_DEBUG would print,
# one bracketed element each.
vec() {
	local SERVICE_DEBUG=1
	echo() { for a; do printf '[%s]' "$a"; done; printf '\n'; }
	"$@"
	unset -f echo
}
expect_eq "$(vec service_check /tmp/d)" "[start-stop-daemon][-q][-K][-t][-x][/tmp/d]" "check"
expect_eq "$(SERVICE_DAEMONIZE=1 SERVICE_WRITE_PID=1 SERVICE_MATCH_NAME=1 SERVICE_UID=nobody SERVICE_GID=nogroup \
	vec service_start /tmp/d 'a b' '$(touch /tmp/pwned)' '')" \
	'[start-stop-daemon][-q][-S][-b][-m][-p][/var/run/d.pid][-n][d][-c][nobody:nogroup][-x][/tmp/d][--][a b][$(touch /tmp/pwned)][]' "start"
[ -e /tmp/pwned ] && fail "an argument ran as code"
expect_eq "$(SERVICE_MATCH_EXEC= SERVICE_QUIET= SERVICE_PID_FILE=/run/x.pid SERVICE_NAME=dd vec service_start /tmp/d)" \
	"[start-stop-daemon][-S][-p][/run/x.pid][-x][/tmp/d]" "start without matching by exec"
expect_eq "$(vec service_reload /tmp/d)" "[start-stop-daemon][-q][-K][-s][HUP][-x][/tmp/d]" "reload"
expect_eq "$(vec service_signal /tmp/d)" "[start-stop-daemon][-q][-K][-s][USR1][-x][/tmp/d]" "signal"
expect_eq "$(SERVICE_DEBUG=1 service_start /tmp/d -x)" "start-stop-daemon -q -S -x /tmp/d -- -x" "debug"
expect_eq "$(service -X /tmp/d 2>&1 | tr '\n' '|'; service -X /tmp/d 2>/dev/null; echo $?)" "service: unknown ACTION '-X'|1" "unknown action"
expect_eq "$(service -S 2>&1 | tr '\n' '|'; service -S 2>/dev/null; echo $?)" "service: missing argument|1" "missing exec"
expect_eq "$(service -S /etc/passwd 2>&1 | tr '\n' '|'; service -S /etc/passwd 2>/dev/null; echo $?)" \
	"service: file '/etc/passwd' is not executable|1" "not executable"

# The real tool: start, check, stop; a daemon that ignores TERM is killed.
SERVICE_DAEMONIZE=1 service_start /tmp/d /tmp/lk1 sleep 100 || fail "service_start"
wait_until 5 service_check /tmp/d || fail "daemon not found"
service_stop /tmp/d || fail "service_stop"
service_check /tmp/d && fail "daemon left after stop"
(trap '' TERM; SERVICE_DAEMONIZE=1 service_start /tmp/d /tmp/lk2 sleep 100)
wait_until 5 service_check /tmp/d || fail "TERM-proof daemon not found"
t0=$(date +%s)
SERVICE_STOP_TIME=1 service_stop /tmp/d || fail "service_stop with KILL"
service_check /tmp/d && fail "TERM-proof daemon left after stop"
[ $(($(date +%s) - t0)) -ge 1 ] || fail "KILL came before the stop time"
service_stop /tmp/d && fail "service_stop without a daemon succeeded"
EOF
