#!/bin/sh
# vevidoreri against jq: the same selections from a 20 MiB JSON document,
# whole-process wall time, best of RUNS runs each, in one run of this script.
#   sh bench/vazavuz/vevidoreri-vs-jq.sh BUILD_DIR [SIZE_MIB] [RUNS]
set -e
build=${1:?usage: vevidoreri-vs-jq.sh BUILD_DIR [SIZE_MIB] [RUNS]}
mib=${2:-20}
runs=${3:-5}
vev=$build/vevidoreri/vevidoreri
[ -x "$vev" ] || { echo "no $vev" >&2; exit 1; }
command -v jq >/dev/null || { echo "jq is not installed" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
doc=$work/doc.json

# An interface dump grown to size: entries with addresses, routes and data.
awk -v target=$((mib * 1048576)) 'BEGIN {
	printf "{\"interface\":["
	size = 15; i = 0
	while (size < target) {
		e = sprintf("%s{\"interface\":\"if%d\",\"up\":%s,\"proto\":\"%s\",\"metric\":%d,\"uptime\":%d,\"l3_device\":\"eth%d\",\"ipv4-address\":[{\"address\":\"10.%d.%d.1\",\"mask\":24},{\"address\":\"172.16.%d.1\",\"mask\":16}],\"route\":[{\"target\":\"0.0.0.0\",\"mask\":0,\"nexthop\":\"10.%d.%d.254\",\"source\":\"0.0.0.0/0\"%s}],\"dns-server\":[\"192.0.2.%d\"],\"data\":{\"note\":\"entry %d with some text, \\\"quoted\\\" and \\u00e9\"}}",
			i ? "," : "", i, i % 3 ? "true" : "false", i % 5 ? "static" : "dhcp", i % 100, i * 7, i % 8,
			int(i / 256) % 256, i % 256, i % 256, int(i / 256) % 256, i % 256, i % 4 ? ",\"table\":\"main\"" : "", i % 250, i)
		printf "%s", e
		size += length(e); i++
	}
	printf "]}\n"
}' >"$doc"
bytes=$(wc -c <"$doc")

now() { date +%s%N; }
# best NAME CMD...: the fastest of $runs runs, in milliseconds, output kept in $work/NAME.
best() {
	name=$1
	shift
	min=
	r=0
	while [ $r -lt "$runs" ]; do
		t0=$(now)
		"$@" <"$doc" >"$work/$name"
		t1=$(now)
		t=$(((t1 - t0) / 1000000))
		[ -z "$min" ] || [ $t -lt "$min" ] && min=$t
		r=$((r + 1))
	done
	echo "$min"
}

printf 'document: %s bytes, best of %s runs\n' "$bytes" "$runs"
printf '%-34s %10s %10s %8s\n' selection vevidoreri jq ratio
status=0
# compare LABEL JQ-FILTER VEVIDORERI-EXPRESSION...
compare() {
	label=$1 jexpr=$2
	shift 2
	n=0
	for e; do
		set -- "$@" -e "$e"
		n=$((n + 1))
	done
	shift $n
	tv=$(best v "$vev" "$@")
	tj=$(best j jq -r "$jexpr")
	if ! cmp -s "$work/v" "$work/j"; then
		echo "$label: outputs differ" >&2
		status=1
	fi
	lines=$(wc -l <"$work/v")
	ratio=$(awk -v a="$tj" -v b="$tv" 'BEGIN { printf "%.2f", b ? a / b : 0 }')
	printf '%-34s %8s ms %8s ms %7sx  (%s lines)\n' "$label" "$tv" "$tj" "$ratio" "$lines"
}
compare "one member (first entry)" '.interface[0].interface' '@.interface[0].interface'
compare "every address" '.interface[]["ipv4-address"][].address' '@.interface[*]["ipv4-address"][*].address'
compare "filter: dhcp entries" '.interface[] | select(.proto == "dhcp") | .l3_device' \
	"@.interface[@.proto='dhcp'].l3_device"
compare "filter: default route, no table" \
	'.interface[].route[] | select(.target == "0.0.0.0" and (.table | not)) | .nexthop' \
	"@.interface[*].route[@.target='0.0.0.0' && !@.table].nexthop"
compare "last entry's data note" '.interface[-1].data.note' '@.interface[-1].data.note'
# Several expressions walk the text together in one pass.
compare "two expressions, one pass" '.interface[0].interface, .interface[-1].proto' \
	'@.interface[0].interface' '@.interface[-1].proto'
exit $status
