# The "dhcp" protocol: the BusyBox client driven by dezuru against a DHCP server in a peer network namespace.
. "$QV_SRC/dezuru/systest/common.sh"
sandbox_run <<'EOF'
start_hubd
veth d0
# The server's namespace, with the peer end of d0.
unshare -n sh -c 'exec sleep 600' &
SRV=$!
own_ns() { [ "$(readlink /proc/$1/ns/net)" != "$(readlink /proc/self/ns/net)" ]; }
wait_until 5 own_ns "$SRV" || fail "server namespace"
ip link set d0-p netns "$SRV" || fail "peer into the server namespace"
sip() { nsenter -t "$SRV" -n env LD_LIBRARY_PATH=/scratch/host/lib /scratch/host/bin/ip "$@"; }
sip link set lo up
sip link set d0-p up
sip addr add 10.7.0.1/24 dev d0-p

# serve FIRST-ADDRESS: (re)starts the server handing out from that address.
serve() {
	[ -n "${UDHCPD:-}" ] && kill "$UDHCPD" && wait "$UDHCPD" 2>/dev/null
	cat >/tmp/udhcpd.conf <<C
start $1
end $1
interface d0-p
lease_file /tmp/udhcpd.leases
pidfile /tmp/udhcpd.pid
option subnet 255.255.255.0
option router 10.7.0.1
option dns 10.7.0.53 10.7.0.54
option domain lan.test
option lease 3600
option staticroutes 10.50.0.0/16 10.7.0.1
option message x\$(id>/tmp/pwned)\`id>/tmp/pwned\`;'"
C
	: >/tmp/udhcpd.leases
	nsenter -t "$SRV" -n udhcpd -f /tmp/udhcpd.conf &
	UDHCPD=$!
}
serve 10.7.0.100

# The client's user hook records each event.
echo 'echo "$1 ${ip-}" >>/tmp/udhcpc.events' >/etc/udhcpc.user
write_network <<'N'
config interface 'wan'
	option ifname 'd0'
	option proto 'dhcp'
	option hostname 'router'
	option reqopts 'message'
	option customroutes '10.60.0.0/16'
N
start_dezuru

# Lease: address, routes, DNS and data in the kernel, the status record and
# the resolver file.
wait_until 20 is_up wan || fail "wan did not come up"
expect_eq "$(addrs d0)" "10.7.0.100/24" "leased address"
expect_eq "$(ip -4 route show dev d0 | grep -v 'proto kernel' | sed 's/ proto static//; s/ *$//' | sort)" "10.50.0.0/16 via 10.7.0.1 src 10.7.0.100
10.60.0.0/16 via 10.7.0.1 src 10.7.0.100
default via 10.7.0.1 src 10.7.0.100" "lease routes"
s=$(status wan)
expect_eq "$(echo "$s" | jq -c '[."dns-server", ."dns-search", .data.leasetime, .data.message]')" '[["10.7.0.53","10.7.0.54"],["lan.test"],3600,"x$(id>/tmp/pwned)`id>/tmp/pwned`;'"'"'\""]' "status record"
expect_eq "$(grep -c '^nameserver 10.7.0.5[34]$' /tmp/resolv.conf.auto)" 2 "resolver file"
expect_eq "$(cat /tmp/udhcpc.events)" "deconfig 
bound 10.7.0.100" "client events"
# Hostname and client-id handling on the command line.
cmd=$(for d in /proc/[0-9]*; do tr '\0' ' ' <"$d/cmdline" 2>/dev/null; echo; done | grep '^udhcpc ')
case $cmd in
*"-x hostname:router -C -O message -O 121"*) ;;
*) fail "client command line: $cmd" ;;
esac

# Renew: the client renews with the server (SIGUSR1).
expect_eq "$(st network.interface.wan renew)" 0 "renew"
wait_until 10 grep -q "^renew 10.7.0.100" /tmp/udhcpc.events || fail "no renew: $(cat /tmp/udhcpc.events)"
is_up wan || fail "wan down after renew"

# Lease loss: the server forgets the lease and refuses it; the client
# deconfigures, the interface loses its link and comes back with a new lease.
serve 10.7.0.150
: >/tmp/udhcpc.events
hub call network.interface.wan renew
wait_until 30 grep -q "^deconfig" /tmp/udhcpc.events || fail "no lease loss: $(cat /tmp/udhcpc.events)"
has_addrs() { [ "$(addrs "$1")" = "$2" ]; }
wait_until 30 has_addrs d0 10.7.0.150/24 || fail "no new lease: $(addrs d0)"
wait_until 10 is_up wan || fail "wan not up with the new lease"

# Down: the client is stopped, the address goes.
expect_eq "$(st network.interface.wan down)" 0 "down"
wait_until 10 is_down wan || fail "wan not down"
wait_until 10 has_addrs d0 "" || fail "address left behind"
test ! -e /tmp/pwned || fail "a server value was executed"
kill "$UDHCPD" "$SRV"
EOF
