# Helpers of the dezuru sandbox tests, sourced inside the sandbox.
set -u
export PATH=/usr/sbin:/usr/bin:/sbin:/bin

fail() {
	echo "FAIL: $*"
	cp /tmp/dezuru.log /scratch/dezuru.log 2>/dev/null
	exit 1
}

pass() {
	echo "PASS"
	exit 0
}

# iproute2 and jq from the host.
ip() { LD_LIBRARY_PATH=/scratch/host/lib /scratch/host/bin/ip "$@"; }
jq() { LD_LIBRARY_PATH=/scratch/host/lib /scratch/host/bin/jq "$@"; }

# pids TEXT: the processes whose command line holds TEXT.
pids() {
	for d in /proc/[0-9]*; do
		{ tr '\0' ' ' <"$d/cmdline"; } 2>/dev/null | grep -qF -- "$1" && echo "${d#/proc/}"
	done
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

expect_eq() {
	[ "$1" = "$2" ] || fail "$3: got '$1', want '$2'"
}

start_hubd() {
	/sbin/hubd &
	HUBD=$!
	wait_until 5 test -S /var/run/hub.sock || fail "hubd did not come up"
}

# A hotplug script that records each iface call with its environment.
install_recorder() {
	mkdir -p /etc/hotplug.d/iface
	cat >/etc/hotplug.d/iface/00-record <<'S'
echo "$ACTION $INTERFACE dev=${DEVICE:-} a=${IFUPDATE_ADDRESSES:-} r=${IFUPDATE_ROUTES:-} p=${IFUPDATE_PREFIXES:-} d=${IFUPDATE_DATA:-}" >>/tmp/hotplug.rec
S
	: >/tmp/hotplug.rec
}

start_dezuru() {
	${DEZURU_BIN:-/sbin/dezuru} -S -l 4 -d 0xf "$@" >>/tmp/dezuru.log 2>&1 &
	DEZURU=$!
	wait_until 5 hub call network.interface dump || fail "dezuru did not publish network.interface"
}

# call OBJECT METHOD [JSON]: compact reply on stdout, status in $?.
call() {
	hub -S call "$@" 2>/dev/null
}

# st OBJECT METHOD [JSON]: the status of the call.
st() {
	call "$@" >/dev/null
	echo $?
}

status() {
	call "network.interface.$1" status
}

# is_up IFACE: the interface reports up.
is_up() {
	[ "$(status "$1" | jq -r .up)" = true ]
}

is_down() {
	[ "$(status "$1" | jq -r .up)" = false ]
}

# addrs DEV: the device's global addresses as "addr/len" words, sorted.
addrs() {
	ip -j addr show dev "$1" | jq -r '[.[0].addr_info[] | select(.scope=="global") | "\(.local)/\(.prefixlen)"] | sort | join(" ")'
}

# veth NAME [PEER]: a veth pair NAME and PEER (default NAME-p), the peer up.
veth() {
	ip link add "$1" type veth peer name "${2:-$1-p}" || fail "veth $1"
	ip link set "${2:-$1-p}" up
}

write_network() {
	mkdir -p /etc/config
	cat >/etc/config/network
}
