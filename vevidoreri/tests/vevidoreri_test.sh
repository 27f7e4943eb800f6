#!/bin/sh
# vevidoreri: expression table, assignments, options and error paths.
PATH=$QV_BUILD/vevidoreri:$PATH
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0
fail() {
	echo "FAIL: $*"
	failed=1
}

doc=$scratch/doc.json
cat >"$doc" <<'JSON'
{
  "interface": [
    { "interface": "lan", "up": true, "proto": "static", "metric": 0,
      "ipv4-address": [ { "address": "192.168.1.1", "mask": 24 }, { "address": "10.0.0.1", "mask": 8 } ],
      "route": [], "dns-server": [ ], "data": { } },
    { "interface": "wan", "up": true, "proto": "dhcp", "metric": 10, "l3_device": "eth1",
      "ipv4-address": [ { "address": "203.0.113.7", "mask": 24 } ],
      "route": [ { "target": "0.0.0.0", "mask": 0, "nexthop": "203.0.113.1", "table": "isp" },
                 { "target": "0.0.0.0", "mask": 0, "nexthop": "203.0.113.254" } ],
      "dns-server": [ "192.0.2.53", "192.0.2.54" ] },
    { "interface": "guest", "up": false, "proto": "none",
      "inactive": { "route": [ { "target": "0.0.0.0", "nexthop": "198.51.100.1" } ] } }
  ],
  "key with blanks": { "it's": "quote'd", "slash/ed": "a/b" },
  "nums": [ 1, 2.5, -3, 1e3, null, false ],
  "empty": ""
}
JSON

# row OPTIONS EXPRESSION EXPECTED (lines joined by "|"; "-" for no output).
# Each runs three ways that must agree: alone (walking the text), beside a
# second expression (both walk the text in one pass), and beside one whose
# filter refers to the document (which needs the document parsed whole).
row() {
	want=$(printf '%s' "$3" | tr '|' '\n')
	[ "$3" = - ] && want=
	got=$(vevidoreri $1 -e "$2" <"$doc")
	[ "$got" = "$want" ] || fail "$1 -e '$2': expected [$want], got [$got]"
	got=$(vevidoreri $1 -e '@.interface[*].no_such_member' -e "$2" <"$doc")
	[ "$got" = "$want" ] || fail "$1 -e '$2' (in one pass with another): expected [$want], got [$got]"
	got=$(vevidoreri $1 -e "$2" -e '@[$.no_such_member]' <"$doc")
	[ "$got" = "$want" ] || fail "$1 -e '$2' (whole parse): expected [$want], got [$got]"
}
row "" '@.interface[0].interface' 'lan'
row "" '@.interface[-1].proto' 'none'
row "" '@.interface[5].proto' -
row "" '@.interface[-2].ipv4-address[-1].address' '203.0.113.7'
row "" '@.nums[-6]' '1'
row "" '@.nums[-7]' -
row "" '@.interface[*].interface' 'lan|wan|guest'
row "" '@.interface.*.metric' '0|10'
row "" '@.nums[*]' '1|2.5|-3|1e3|null|false'
row "" '@.interface[1].up' 'true'
row "" '@.interface[2].up' 'false'
row "" '@.interface[0].data' '{}'
row "" '@.interface[1].ipv4-address' '[{"address":"203.0.113.7","mask":24}]'
row "" '@["key with blanks"]["it'"'"'s"]' "quote'd"
row "" "@['key with blanks']['slash/ed']" 'a/b'
row "" "@.'key with blanks'.*" "quote'd|a/b"
row "" '@.empty' ''
row "" "@.interface[@.interface='wan'].l3_device" 'eth1'
row "" '@.interface[@.interface="lan"]["ipv4-address"][*].address' '192.168.1.1|10.0.0.1'
row "" "@.interface[@.interface='lan']['ipv4-address'][0]['address','mask']" '192.168.1.1 24'
row "-F /" "@.interface[@.interface='lan']['ipv4-address'][*][address,mask]" '192.168.1.1/24|10.0.0.1/8'
row "-F /" "@.interface[*][interface,l3_device]" 'lan|wan/eth1|guest'
row "" "@.interface[*][interface,nothere].x" -
row "" "@.interface[@.interface='wan'].route[@.target='0.0.0.0' && !@.table].nexthop" '203.0.113.254'
row "" "@.interface[@.route[@.target='0.0.0.0' && !@.table]].interface" 'wan'
row "" "@.interface[@.inactive.route[@.target='0.0.0.0']].interface" 'guest'
row "" "@.interface[@.up].interface" 'lan|wan'
row "" "@.interface[!@.up].interface" 'guest'
row "" "@.interface[@.metric > 5 || @.proto = 'none'].interface" 'wan|guest'
row "" "@.interface[(@.proto != 'dhcp') && @.up = true].interface" 'lan'
row "" "@.interface[@.metric >= 0 && @.metric <= 0].interface" 'lan'
row "" "@.interface[@.up = \$.interface[0].up].interface" 'lan|wan'
row "" "@.nums[@ = 2.5]" '2.5'
row "" "@.nums[@ = 1000]" '1e3'
row "" "@.nums[@ = null]" 'null'
row "" "@.nums[@ < 0]" '-3'
row "" "@.interface[@.route[*]]['dns-server'][*]" '192.0.2.53|192.0.2.54'
row "-l 1" '@.interface[*].interface' 'lan'
row "-l 2" '@.interface[*]["ipv4-address"][*].address' '192.168.1.1|10.0.0.1'

# Assignments: quoted for eval, nothing without a match, several -e in order.
out=$(vevidoreri -F / -e "a=@.interface[*]['ipv4-address'][*][address,mask]" -e 'b=@.nothing' -e "c=@['key with blanks']['it\\'s']" <"$doc")
[ "$out" = "a='192.168.1.1/24 10.0.0.1/8 203.0.113.7/24';
c='quote'\\''d';" ] || fail "assignments: [$out]"
unset a b c
eval "$out"
[ "$a" = "192.168.1.1/24 10.0.0.1/8 203.0.113.7/24" ] && [ -z "${b+x}" ] && [ "$c" = "quote'd" ] || fail "eval of assignments"
out=$(vevidoreri -e '@.interface[0].proto' -e '@.empty' -e 'v=@.interface[1].proto' <"$doc")
[ "$out" = "static

v='dhcp';" ] || fail "mixed expressions: [$out]"

# Hostile values stay data when the assignment is evaluated.
canary=$scratch/ran
hostile='{"v": "'"'"'; touch '"$canary"'; '"'"'$(touch '"$canary"')`touch '"$canary"'`\n;x"}'
out=$(vevidoreri -s "$hostile" -e 'v=@.v') || fail "hostile value not selected"
eval "$out"
[ ! -e "$canary" ] || fail "a value ran as code"
[ "$v" = "'; touch $canary; '\$(touch $canary)\`touch $canary\`
;x" ] || fail "hostile value changed: [$v]"

# -s and statuses: 0 match, 1 none, 2 usage or expression, 3 read, 4 bad JSON.
status() {
	want=$1
	shift
	"$@" >"$scratch/out" 2>"$scratch/err"
	rc=$?
	[ $rc = "$want" ] || fail "$*: status $rc, not $want"
	[ "$want" -lt 2 ] || [ "$(wc -l <"$scratch/err")" = 1 ] || fail "$*: not one line of error: $(cat "$scratch/err")"
}
status 0 vevidoreri -s '[{"x":1},{"x":2}]' -e '@[*].x'
[ "$(cat "$scratch/out")" = "1
2" ] || fail "-s text"
status 1 vevidoreri -s '{}' -e '@.a'
status 1 vevidoreri -s '{}' -e 'a=@.a'
[ ! -s "$scratch/out" ] || fail "output without a match"
status 0 vevidoreri -s '{"a":1}' -e '@.b' -e '@.a'
status 2 vevidoreri
status 2 vevidoreri -s '{}'
status 2 vevidoreri -x -e @ 
status 2 vevidoreri -s '{}' -l 0 -e @
status 2 vevidoreri -s '{}' -l x -e @
status 2 vevidoreri -s '{}' -e '@.a' extra
for bad in 'a' '@.' '@[' '@[1' "@['x" '@[@.a=]' '@[@.a &&]' '@[(@.a]' '@.a b' '1x=@' 'a b=@' '@[-]' '@[99999999999999999999]'; do
	status 2 vevidoreri -s '{}' -e "$bad"
done
for bad in '' '   ' '{' '{"a":}' '{"a":1} x' '[1,]' 'nul' '{"a":1}{'; do
	status 4 vevidoreri -s "$bad" -e @
done
# Broken documents fail on the text walk too, also after a match.
for bad in '{"a":[1,]}' '{"a" 1}' '{"a":[1 2]}' '{"a":[1],}' '{"a":[1]} x' '{"a":[1]' '{"a":[1],"b":}' \
	'{1:2}' '{"a":[1],"b":[1,]}' '{"a":[tru]}' '{"a":["x\q"]}' '{"a":[1]' '  '; do
	status 4 vevidoreri -s "$bad" -e '@.a[*]'
	status 4 vevidoreri -s "$bad" -l 1 -e '@.a[0]'
done
# Of two equal keys the last counts, as in a whole parse.
out=$(vevidoreri -s '{"a":{"b":1},"c":0,"a":{"b":2}}' -e '@.a.b')
[ "$out" = 2 ] || fail "duplicate key: [$out]"
status 4 vevidoreri -e @ </dev/null
status 3 vevidoreri -e @ <"$scratch"
status 0 vevidoreri -s '5' -e @
status 0 vevidoreri -s '"s"' -e @
[ "$(cat "$scratch/out")" = s ] || fail "top-level string"
deep=$(awk 'BEGIN { for (i = 0; i < 400; i++) printf "["; printf "1"; for (i = 0; i < 400; i++) printf "]" }')
status 0 vevidoreri -s "$deep" -e '@[0][0][0]'
deeper=$(awk 'BEGIN { for (i = 0; i < 5000; i++) printf "["; for (i = 0; i < 5000; i++) printf "]" }')
status 4 vevidoreri -s "$deeper" -e @
status 0 vevidoreri -h

[ $failed = 0 ] && echo "vevidoreri: ok"
exit $failed
