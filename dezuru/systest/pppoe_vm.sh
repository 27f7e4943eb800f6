#!/bin/sh
# Inside a guest with PPP: pppd with its PPPoE plug-in, started by dezuru over
# the staged root (a chroot), against pppoe-server in a peer namespace: link
# up with the peer's address, route and DNS; the secret off every command
# line; a hang-up by the peer and the link set up again.
: "${QV_ROOT:?}" "${QV_SRC:?}"
. "$QV_SRC/tools/tests/peer_net.sh"
R=$(mktemp -d /tmp/pppoe-root.XXXXXX)
fail() {
	echo "FAIL: $*"
	echo "--- dezuru log"; tail -n 60 "$R/tmp/dezuru.log" 2>/dev/null
	echo "--- server"; cat /tmp/pppoe-server.log 2>/dev/null
	exit 1
}
cp -a "$QV_ROOT/." "$R/"
# host_tool PROGRAM: the guest's program and its libraries into the root.
host_tool() {
	mkdir -p "$R$(dirname "$1")"
	cp -L "$1" "$R$1"
	ldd "$1" | awk '/=> \//{print $3}' | while read -r l; do mkdir -p "$R$(dirname "$l")"; cp -L "$l" "$R$l"; done
}
host_tool /usr/sbin/pppd
mkdir -p "$R/usr/lib/pppd" && cp -a /usr/lib/pppd/. "$R/usr/lib/pppd/"
mkdir -p "$R/scratch/host/bin" "$R/scratch/host/lib"
for t in /usr/bin/jq /usr/bin/ip /bin/ip; do
	[ -x "$t" ] || continue
	cp -L "$t" "$R/scratch/host/bin/"
	ldd "$t" | awk '/=> \//{print $3}' | while read -r l; do cp -L "$l" "$R/scratch/host/lib/"; done
done
cp "$QV_SRC/dezuru/systest/inside.sh" "$R/scratch/inside.sh"
mount -t proc proc "$R/proc"
mount -t sysfs sysfs "$R/sys"
mount --bind /dev "$R/dev"
[ -c /dev/ppp ] || fail "no /dev/ppp in the guest"

# The peer: pppoe-server in its own namespace, PAP with the secret below.
ip link add wan0 type veth peer name wan0-p
peer_netns || fail "server namespace"
SRV=$PEER
ip link set wan0-p netns "$SRV"
mkdir -p /etc/ppp
printf '"user" * "pa ss$(id>/tmp/pwned)" *\n' >/etc/ppp/pap-secrets
chmod 600 /etc/ppp/pap-secrets
printf 'require-pap\nms-dns 10.64.0.53\nnoipdefault\nnodefaultroute\n' >/tmp/pppoe-opts
nsenter -t "$SRV" -n sh -c 'ip link set lo up; ip link set wan0-p up
	exec pppoe-server -F -I wan0-p -L 10.64.0.1 -R 10.64.0.2 -N 4 -O /tmp/pppoe-opts' >/tmp/pppoe-server.log 2>&1 &

cat >"$R/scratch/test.sh" <<'EOS'
. /scratch/inside.sh
mkdir -p /var/run /var/lock
start_hubd
write_network <<'N'
config interface 'wan'
	option ifname 'wan0'
	option proto 'pppoe'
	option username 'user'
	option password 'pa ss$(id>/tmp/pwned)'
	option ipv6 '0'
N
start_dezuru
wait_until 60 is_up wan || fail "wan not up"
dev=$(status wan | jq -r .l3_device)
expect_eq "$dev" pppoe-wan "PPP device"
expect_eq "$(ip -4 addr show dev pppoe-wan | grep -o 'inet [0-9.]* peer [0-9./]*')" "inet 10.64.0.2 peer 10.64.0.1/32" "PPP address"
expect_eq "$(ip -4 route show default | cut -d' ' -f1-5)" "default via 10.64.0.1 dev pppoe-wan" "default route"
expect_eq "$(status wan | jq -c '."dns-server"')" '["10.64.0.53"]' "peer DNS"
for d in /proc/[0-9]*; do
	{ tr '\0' ' ' <"$d/cmdline"; } 2>/dev/null | grep -q 'pa ss' && fail "password on the command line of ${d#/proc/}"
done
echo up >/scratch/state
# The peer hangs up (the server's side is killed from outside): link lost,
# then set up again.
wait_until 30 test -e /scratch/hungup || fail "no hang-up"
wait_until 30 grep -q "Interface 'wan' has lost the connection" /tmp/dezuru.log || fail "no link loss after the hang-up"
wait_until 60 is_up wan || fail "wan not up again after the hang-up"
test ! -e /tmp/pwned || fail "a secret was executed"
echo PASS
EOS
chroot "$R" /bin/sh /scratch/test.sh >"$R/scratch/out" 2>&1 &
T=$!
n=0
while [ ! -e "$R/scratch/state" ] && kill -0 $T 2>/dev/null; do
	n=$((n + 1)); [ $n -lt 1200 ] || break; sleep 0.1
done
[ -e "$R/scratch/state" ] || { wait $T; cat "$R/scratch/out"; fail "link did not come up"; }
# The server's session pppd: in the server's namespace, killed by its id.
killed=0
for d in /proc/[0-9]*; do
	[ "$(readlink "$d/ns/net")" = "$(readlink /proc/$SRV/ns/net)" ] || continue
	case $(tr '\0' ' ' <"$d/cmdline" 2>/dev/null) in
	*pppd*) kill -TERM "${d#/proc/}" && killed=1 ;;
	esac
done
[ $killed = 1 ] || fail "no session pppd on the server side"
touch "$R/scratch/hungup"
wait $T
cat "$R/scratch/out"
grep -q '^PASS' "$R/scratch/out" || fail "inside test"
[ ! -e /tmp/pwned ] || fail "the server's secret file was executed"
