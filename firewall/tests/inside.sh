# Helpers of the fwc sandbox tests, sourced inside the sandbox.
set -u
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
fails=0

# check NAME EXPECTED ACTUAL: a mismatch is reported and counted.
check() {
	if [ "$2" != "$3" ]; then
		printf 'FAIL %s\n--- expected\n%s\n--- got\n%s\n' "$1" "$2" "$3"
		fails=$((fails + 1))
	fi
}

# has NAME TEXT LINE...: every line is in TEXT.
has() {
	n=$1 t=$2
	shift 2
	for l in "$@"; do
		printf '%s\n' "$t" | grep -qxF -- "$l" || { printf 'FAIL %s: missing\n%s\n--- in\n%s\n' "$n" "$l" "$t"; fails=$((fails + 1)); }
	done
}

# lacks NAME TEXT PATTERN: no line of TEXT matches the pattern.
lacks() {
	if printf '%s\n' "$2" | grep -q -- "$3"; then
		printf 'FAIL %s: unexpected %s in\n%s\n' "$1" "$3" "$2"
		fails=$((fails + 1))
	fi
}

finish() {
	[ "$fails" = 0 ] && { echo PASS; exit 0; }
	echo "$fails failed"
	exit 1
}

wait_until() {
	n=$(($1 * 20))
	shift
	while ! "$@" >/dev/null 2>&1; do
		n=$((n - 1))
		[ $n -gt 0 ] || return 1
		usleep 50000
	done
}

# The tables a booted router has: a fresh namespace lists one only once used.
for t in filter nat mangle raw; do
	iptables-legacy -t $t -S >/dev/null
	ip6tables-legacy -t $t -S >/dev/null
done

# save4 / save6: the rule sets without counters and comment lines.
save4() { iptables-legacy-save | grep -v '^#' | sed 's/ \[[0-9]*:[0-9]*\]$//'; }
save6() { ip6tables-legacy-save | grep -v '^#' | sed 's/ \[[0-9]*:[0-9]*\]$//'; }

# config TEXT: /etc/config/firewall replaced.
config() {
	mkdir -p /etc/config
	printf '%s\n' "$1" > /etc/config/firewall
}

# bus DUMP_JSON [DATA_JSON|-]: hubd and the stub publishing both queries (with
# "-" only the interface dump, the service manager publishing the other).
bus() {
	printf '%s\n' "$1" > /tmp/dump.json
	printf '%s\n' "${2:-{\}}" > /tmp/data.json
	if [ -z "${HUBD:-}" ]; then
		/sbin/hubd &
		HUBD=$!
		wait_until 5 test -S /var/run/hub.sock || { echo "FAIL: hubd did not come up"; exit 1; }
	fi
	[ -n "${STUB:-}" ] && { kill "$STUB"; wait "$STUB" 2>/dev/null; }
	data=/tmp/data.json
	[ "${2:-}" = - ] && data=-
	/scratch/bus_stub /tmp/dump.json $data > /tmp/stub.out &
	STUB=$!
	wait_until 5 grep -q published /tmp/stub.out || { echo "FAIL: stub did not publish"; exit 1; }
}

# The interfaces of a router with lan on br-lan and wan, wan6 on eth1.
ROUTER_DUMP='{"interface":[
 {"interface":"lan","up":true,"proto":"static","l3_device":"br-lan","device":"br-lan",
  "ipv4-address":[{"address":"192.168.1.1","mask":24}],"data":{}},
 {"interface":"wan","up":true,"proto":"dhcp","l3_device":"eth1","device":"eth1",
  "ipv4-address":[{"address":"203.0.113.7","mask":24}],"data":{}},
 {"interface":"wan6","up":true,"proto":"dhcpv6","l3_device":"eth1","device":"eth1",
  "ipv6-address":[{"address":"2001:db8::7","mask":64}],"data":{}}]}'
