#!/bin/sh
# ipcalc.sh ADDRESS NETMASK|PREFIX [START [COUNT]], or ADDRESS/PREFIX [START [COUNT]]: IPv4 network figures as NAME=VALUE lines.

die() {
	echo "ipcalc.sh: $*" >&2
	exit 1
}

# dec TEXT: a decimal number without leading zeros (so never read as octal), or failure.
dec() {
	case $1 in '' | *[!0-9]*) return 1 ;; esac
	[ "${#1}" -le 10 ] || return 1
	printf '%s\n' "$1" | sed 's/^0*\(.\)/\1/'
}

# ip2int DOTTED-QUAD
ip2int() {
	local IFS=. o n=0 count=0
	case $1 in *.*.*.*.* | .* | *. | *..*) return 1 ;; esac
	for o in $1; do
		o=$(dec "$o") || return 1
		[ "$o" -le 255 ] || return 1
		n=$((n * 256 + o))
		count=$((count + 1))
	done
	[ "$count" -eq 4 ] || return 1
	echo "$n"
}

int2ip() {
	echo "$(($1 >> 24 & 255)).$(($1 >> 16 & 255)).$(($1 >> 8 & 255)).$(($1 & 255))"
}

[ $# -ge 1 ] || die "usage: ipcalc.sh address[/prefix] [netmask|prefix] [start [count]]"
case $1 in
*/*)
	a=$1
	shift
	set -- "${a%%/*}" "${a#*/}" "$@"
	;;
esac
[ $# -ge 2 ] || die "netmask or prefix missing"

ip=$(ip2int "$1") || die "invalid address $1"
case $2 in
*.*)
	netmask=$(ip2int "$2") || die "invalid netmask $2"
	# Count the leading ones; the rest of the mask must be zeros.
	prefix=0
	while [ "$prefix" -lt 32 ] && [ $((netmask >> (31 - prefix) & 1)) -eq 1 ]; do
		prefix=$((prefix + 1))
	done
	[ $((netmask << prefix & 0xffffffff)) -eq 0 ] || die "invalid netmask $2"
	;;
*)
	prefix=$(dec "$2") || die "invalid prefix $2"
	[ "$prefix" -le 32 ] || die "invalid prefix $2"
	netmask=$(((0xffffffff << (32 - prefix)) & 0xffffffff))
	;;
esac

hostmask=$((~netmask & 0xffffffff))
network=$((ip & netmask))
broadcast=$((network | hostmask))

echo "IP=$(int2ip "$ip")"
echo "NETMASK=$(int2ip "$netmask")"
echo "BROADCAST=$(int2ip "$broadcast")"
echo "NETWORK=$(int2ip "$network")"
echo "PREFIX=$prefix"

[ $# -ge 3 ] || exit 0

# The start is an offset into the network or an address whose host part counts.
case $3 in
*.*) start=$(ip2int "$3") || die "invalid start $3" ;;
*) start=$(dec "$3") || die "invalid start $3" ;;
esac
count=$(dec "${4:-0}") || die "invalid count $4"

start=$((network | (start & hostmask)))
[ "$start" -ge $((network + 1)) ] || start=$((network + 1))
end=$((start + count))
[ "$end" -le $((broadcast - 1)) ] || end=$((broadcast - 1))

echo "START=$(int2ip "$start")"
echo "END=$(int2ip "$end")"
