#!/bin/sh
# Real connections through the router's namespace: a host behind lan and one
# behind wan, each in a namespace of its own on a veth pair. The wan zone
# refuses the router's own services and lan reaches them; a port forward
# carries a TCP connection from wan to a lan host.
. "$QV_SRC/firewall/tests/common.sh"
sandbox_run <<'T'
printf '#!/bin/sh\necho hello\n' > /tmp/hello.sh
chmod +x /tmp/hello.sh

# host NAME IFACE ADDRESS GATEWAY: a namespace whose IFACE faces the router's IFACE.
host() {
	unshare -n sleep 1000 &
	eval "$1=$!"
	# Until the child is in its own namespace.
	i=0
	while [ "$(readlink /proc/$!/ns/net)" = "$(readlink /proc/self/ns/net)" ] && [ $i -lt 400 ]; do usleep 50000; i=$((i + 1)); done
	ip link add "$2" type veth peer name peer
	ip link set veth0 netns "$(eval echo \$$1)"
	ns "$1" ip link set veth0 name "$2"
	ns "$1" ip addr add "$3/24" dev "$2"
	ns "$1" ip link set "$2" up
	ns "$1" ip link set lo up
	ns "$1" ip route add default via "$4"
}
ns() {
	p=$(eval echo \$$1)
	shift
	nsenter -t "$p" -n "$@"
}
host LAN br-lan 192.168.1.10 192.168.1.1
host WAN eth1 203.0.113.2 203.0.113.1
ip addr add 192.168.1.1/24 dev br-lan
ip addr add 203.0.113.1/24 dev eth1
ip link set br-lan up
ip link set eth1 up
echo 1 > /proc/sys/net/ipv4/ip_forward

bus '{"interface":[
 {"interface":"lan","proto":"static","l3_device":"br-lan","ipv4-address":[{"address":"192.168.1.1","mask":24}],"data":{}},
 {"interface":"wan","proto":"static","l3_device":"eth1","ipv4-address":[{"address":"203.0.113.1","mask":24}],"data":{}}]}'
config "$(cat /etc/config/firewall)
config redirect
	option src wan
	option proto tcp
	option src_dport 8080
	option dest lan
	option dest_ip 192.168.1.10
	option dest_port 80"
fwc start >/dev/null 2>&1 || check start ok failed

# serve WHERE PORT: one connection answered with "hello".
serve() {
	in=
	[ "$1" = router ] || in="ns $1"
	$in nc -l -p "$2" -e /tmp/hello.sh &
	SERVER=$!
	# Until it listens (state 0A in that namespace's TCP tables).
	i=0
	until $in grep -qs ":$(printf %04X "$2") [0-9A-F]*:0000 0A" /proc/net/tcp /proc/net/tcp6 || [ $i -ge 400 ]; do usleep 50000; i=$((i + 1)); done
}
# dial FROM ADDRESS PORT: what the connection read, or "refused".
dial() {
	r=$(ns "$1" timeout 5 nc -w 2 "$2" "$3" </dev/null 2>/dev/null)
	[ -n "$r" ] && echo "$r" || echo refused
}
done_server() { kill "$SERVER" 2>/dev/null; wait "$SERVER" 2>/dev/null; }

serve router 22
check wan-rejected refused "$(dial WAN 203.0.113.1 22)"
check lan-accepted hello "$(dial LAN 192.168.1.1 22)"
done_server
serve LAN 80
check port-forward hello "$(dial WAN 203.0.113.1 8080)"
done_server
serve LAN 80
check no-forward-without-redirect refused "$(dial WAN 192.168.1.10 80)"
done_server
T
