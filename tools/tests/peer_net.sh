# Helpers of the tests that reach a sandbox from a peer network namespace
# (sourced on the host side).

# sandbox_init SHARE: the host pid of process 1 of the sandbox whose
# /scratch is SHARE (the child of its unshare), waiting up to 10 s for it.
sandbox_init() {
	_i=0
	while :; do
		for _u in $(pgrep -f "unshare .*--inner .* $1 "); do
			_p=$(echo $(cat /proc/"$_u"/task/*/children 2>/dev/null))
			[ -n "$_p" ] && { echo "$_p"; return 0; }
		done
		[ $_i -lt 1000 ] || return 1
		sleep 0.01
		_i=$((_i + 1))
	done
}

# peer_link NETNS PID ADDR: a veth pair between the named namespace NETNS
# (its end "peer0", with ADDR, up) and the sandbox of process PID (its end
# "lan0", left for the sandbox to configure).
peer_link() {
	ip -n "$1" link add peer0 type veth peer name lan0 netns "$2" &&
		ip -n "$1" addr add "$3" dev peer0 &&
		ip -n "$1" link set peer0 up &&
		ip -n "$1" link set lo up
}

# peer_netns: a process holding a fresh network namespace of its own, its
# pid in PEER once the namespace is there (status 1 after 10 s without).
peer_netns() {
	unshare -n sleep 600 &
	PEER=$!
	_i=0
	while [ "$(readlink /proc/$PEER/ns/net)" = "$(readlink /proc/self/ns/net)" ]; do
		[ $_i -lt 200 ] || return 1
		sleep 0.05
		_i=$((_i + 1))
	done
}
