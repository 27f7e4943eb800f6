#!/bin/sh
# The time client stand-in with the service's command line, against Debian's
# chrony serving time from a peer network namespace: it syncs, runs the hook
# with the stratum and offset, and cannot set the clock (the sandbox has no
# CAP_SYS_TIME), saying what it would have set.
: "${QV_ROOT:?}" "${QV_SANDBOX:?}" "${QV_SRC:?}" "${QV_BUILD:?}"
. "$QV_SRC/tools/tests/peer_net.sh"
dir=$(mktemp -d /tmp/ntpd-test.XXXXXX)
peer=qv-ntp-$$
fail() { echo "FAIL: $*"; exit 1; }
cleanup() {
	touch "$dir/done"
	[ -n "$server" ] && kill "$server" 2>/dev/null
	[ -n "$sb" ] && { kill "$sb" 2>/dev/null; wait "$sb" 2>/dev/null; }
	ip netns del "$peer" 2>/dev/null
	rm -rf "$dir"
}
trap cleanup EXIT

# The server: chronyd taken from Debian's package without installing it (an
# installed one would start and steer the host's clock), run with -x (it
# never touches the clock) and without the capability to, in its own
# network namespace.
deb=$QV_BUILD/chrony-deb
if [ ! -x "$deb/usr/sbin/chronyd" ]; then
	rm -rf "$deb" && mkdir -p "$deb/pkg"
	(cd "$deb/pkg" && apt-get download chrony >/dev/null 2>&1) || fail "cannot fetch Debian's chrony (apt-get download chrony)"
	dpkg-deb -x "$deb"/pkg/chrony_*.deb "$deb" || fail "cannot unpack chrony"
fi
cat > "$dir/chrony.conf" <<EOF2
local stratum 3
allow all
bindaddress 192.168.2.1
cmdport 0
bindcmdaddress /
pidfile $dir/chronyd.pid
EOF2
ip netns add "$peer" || fail "no peer namespace"

cat > "$dir/test.sh" <<'IN'
i=0; while ! ip link show lan0 >/dev/null 2>&1; do [ $i -lt 1000 ] || exit 3; usleep 10000; i=$((i+1)); done
ip addr add 192.168.2.2/24 dev lan0 && ip link set lan0 up
# The hook records what the hotplug scripts of class ntp are given.
mkdir -p /etc/hotplug.d/ntp
printf '#!/bin/sh\necho "$ACTION stratum=$stratum offset=$offset poll=$poll_interval" >> /scratch/hook\n' > /etc/hotplug.d/ntp/10-record
wait_file() { i=0; while [ ! -e "$1" ]; do [ $i -lt 3000 ] || return 1; usleep 10000; i=$((i+1)); done; }
wait_file /scratch/serving || exit 4
year=$(date +%Y)
/usr/sbin/ntpd -n -N -l -S /usr/sbin/ntpd-hotplug -p 192.168.2.1 2> /scratch/ntpd.err &
wait_file /scratch/hook || exit 5
# The client serves the time it took on to others (-l), one stratum down.
netstat -lun | grep -q "0.0.0.0:123 " || exit 6
[ "$(date +%Y)" = "$year" ] || exit 7
wait_file /scratch/done
IN
sh "$QV_SANDBOX" -r "$QV_ROOT" -s "$dir" -- /bin/sh /scratch/test.sh > "$dir/out" 2>&1 &
sb=$!
init=$(sandbox_init "$dir") || fail "no sandbox"
peer_link "$peer" "$init" 192.168.2.1/24 || fail "no link into the sandbox"
ip netns exec "$peer" setpriv --bounding-set -sys_time,-sys_module,-syslog \
	"$deb/usr/sbin/chronyd" -x -d -u root -f "$dir/chrony.conf" > "$dir/chronyd.log" 2>&1 &
server=$!
i=0
until ip netns exec "$peer" ss -lun | grep -q "192.168.2.1:123 "; do
	[ $i -lt 1000 ] || { cat "$dir/chronyd.log"; fail "chronyd does not serve"; }
	sleep 0.01; i=$((i + 1))
done
touch "$dir/serving"
i=0
while [ ! -s "$dir/hook" ]; do
	[ $i -lt 3000 ] || { cat "$dir/out" "$dir/ntpd.err"; fail "no hook call"; }
	kill -0 "$sb" 2>/dev/null || { cat "$dir/out" "$dir/ntpd.err"; fail "the sandbox ended"; }
	sleep 0.01; i=$((i + 1))
done
touch "$dir/done"
wait "$sb"; rc=$?; sb=
[ $rc = 0 ] || { cat "$dir/out" "$dir/ntpd.err"; fail "sandbox check $rc"; }
cat "$dir/hook" "$dir/ntpd.err"
# The first sync: chrony's stratum 3, so ours is 4, and an offset near zero
# (the two share the host's clock).
read -r action stratum offset poll < "$dir/hook"
[ "$action $stratum" = "stratum stratum=4" ] || fail "hook: $(cat "$dir/hook")"
off=${offset#offset=}
awk -v o="$off" 'BEGIN { exit !(o > -0.5 && o < 0.5) }' || fail "offset $off"
grep -Eq "^ntpd: cannot (slew|step) the clock by [-+][0-9.]+ s.*: Operation not permitted$" "$dir/ntpd.err" ||
	fail "no refused clock change: $(cat "$dir/ntpd.err")"
echo "ntpd: ok"
