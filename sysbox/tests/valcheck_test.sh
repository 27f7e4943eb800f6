#!/bin/sh
# valcheck in the staged root: its three forms, and shell output that stays
# data whatever the configuration holds, evaluated by the firmware's ash.
set -e
scr=$(mktemp -d)
trap '[ -n "$KEEP" ] || rm -rf "$scr"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# sb SCRIPT: runs the ash script in a fresh sandbox with /scratch/test as
# /etc/config/test; its stdout is left in $scr/out, its status in $rc.
sb() {
	printf '%s\n' "$1" > "$scr/script"
	set +e
	"$QV_SANDBOX" -s "$scr" -- /bin/ash -c '
		mkdir -p /etc/config; [ -e /scratch/test ] && cp /scratch/test /etc/config/test
		. /scratch/script' > "$scr/out" 2> "$scr/err"
	rc=$?
	set -e
}

# Form 1: status and report line; the datatype table itself is a unit test.
sb 'valcheck "or(port, portrange)" 1000-2000; echo "s=$?"; valcheck uinteger +5; echo "s=$?"'
grep -qx 's=0' "$scr/out" && grep -qx 's=1' "$scr/out" || fail "form 1 statuses: $(cat "$scr/out")"
grep -qxF 'or(port, portrange) - 1000-2000 = true' "$scr/err" || fail "form 1 report: $(cat "$scr/err")"
grep -qxF 'uinteger - +5 = false' "$scr/err" || fail "form 1 report: $(cat "$scr/err")"

# Usage with one and three arguments.
for args in 'x' 'a b c'; do
	sb "valcheck $args"
	[ "$rc" = 255 ] || fail "usage status $rc for '$args'"
	grep -qF 'valcheck <datatype> <value>	- validate a value against a type' "$scr/err" || fail "usage: $(cat "$scr/err")"
	grep -qF "<section_name> 'option:datatype:default'" "$scr/err" || fail "usage: $(cat "$scr/err")"
done

# Form 2: the rules as shjson calls; datatypes come back exactly, quotes included.
sb 'json_add_object() { echo "object $*"; }; json_close_object() { echo close; }
	json_add_string() { printf "string <%s> <%s>\n" "$1" "$2"; }
	eval "$(valcheck firewall redirect "" "target:or(\"SNAT\", \"DNAT\")" "src_ip:cidr" "nodatatype" "port:or(port, portrange):80")"'
cat > "$scr/want" <<'EOF'
object 
string <package> <firewall>
string <type> <redirect>
object data
string <target> <or("SNAT", "DNAT")>
string <src_ip> <cidr>
string <port> <or(port, portrange)>
close
close
EOF
cmp -s "$scr/out" "$scr/want" || fail "form 2: $(cat "$scr/out")"

# Form 3 with hostile values: every value reads back unchanged and nothing runs.
cat > "$scr/test" <<'EOF'
config service 'main'
	option subst '$(touch /tmp/pwned1)'
	option ticks '`touch /tmp/pwned2`'
	option quote 'it'\''s; touch /tmp/pwned3; '\'''
	option dquote '"; touch /tmp/pwned4; "'
	option lines 'one
touch /tmp/pwned5
two'
	option number ' 1'
	option log_ip '192.168.1.2'
	option enabled 'yes'
	option loud 'TRUE'
	option bad_port '99999'
	list hosts 'a.example'
	list hosts '$(touch /tmp/pwned6)'
	list hosts 'b.example'
	list words 'x y'
	list words ';touch /tmp/pwned7'

config service 'keys'
	list good ''
	list good 'a.example'
	list bad 'a.example'
	list bad 'not valid!'
	list bad ''
EOF
sb 'out=$(valcheck test service main subst:string ticks:string quote:string dquote:string lines:string \
		number:float log_ip:ipaddr enabled:bool loud:bool bad_port:port "log_port:port:514" \
		hosts:list\(hostname\) words:string "unset_opt:string:\$(touch /tmp/pwned8)" "esc\:aped:string")
	st=$?
	printf "%s\n" "$out" > /scratch/raw
	bad_port=keep
	eval "$out"
	echo "status=$st"
	for f in /tmp/pwned*; do [ -e "$f" ] && echo "RAN $f"; done
	for v in subst ticks quote dquote lines number log_ip enabled loud log_port hosts words unset_opt; do
		eval "printf \"%s=<%s>\\n\" $v \"\$$v\""
	done
	echo "bad_port=${bad_port-UNSET}"'
[ "$rc" = 0 ] || fail "form 3 sandbox status $rc: $(cat "$scr/err")"
grep -q '^RAN' "$scr/out" && fail "a value ran as shell code: $(cat "$scr/raw")"
cat > "$scr/want" <<'EOF'
status=255
subst=<$(touch /tmp/pwned1)>
ticks=<`touch /tmp/pwned2`>
quote=<it's; touch /tmp/pwned3; '>
dquote=<"; touch /tmp/pwned4; ">
lines=<one
touch /tmp/pwned5
two>
number=< 1>
log_ip=<192.168.1.2>
enabled=<1>
loud=<>
log_port=<514>
hosts=<a.example  b.example>
words=<x y ;touch /tmp/pwned7>
unset_opt=<$(touch /tmp/pwned8)>
bad_port=UNSET
EOF
cmp -s "$scr/out" "$scr/want" || fail "form 3 values: $(diff "$scr/want" "$scr/out")"
grep -qF "log_port=514; " "$scr/raw" || fail "class 2 default not printed plain: $(cat "$scr/raw")"
grep -qF "log_ip='192.168.1.2'; " "$scr/raw" || fail "string not quoted: $(cat "$scr/raw")"
grep -qxF 'test.main.hosts[1]=$(touch /tmp/pwned6) validates as list(hostname) with false' "$scr/err" ||
	fail "list item report: $(cat "$scr/err")"
grep -qxF 'test.main.log_port is unset and defaults to port 514' "$scr/err" || fail "default report: $(cat "$scr/err")"
grep -qxF 'esc\:aped:string is not a valid option' "$scr/err" || fail "backslash colon: $(cat "$scr/err")"

# All valid: status 0. Missing package: 255 and no output at all.
sb 'valcheck test service main "enabled:bool" "log_ip:ip4addr"; echo " s=$?"'
grep -qxF "enabled=1; log_ip='192.168.1.2';  s=0" "$scr/out" || fail "valid section: $(cat "$scr/out")"
# A list run fails only when its last non-empty item is invalid; empty items
# are not counted.
sb 'valcheck test service main "hosts:hostname"; echo " s=$?"
	valcheck test service keys "good:hostname"; echo " s=$?"
	valcheck test service keys "bad:hostname"; echo " s=$?"'
cat > "$scr/want" <<'EOF'
hosts='a.example'\ \ 'b.example';  s=0
good='a.example';  s=0
bad='a.example'\ ;  s=255
EOF
cmp -s "$scr/out" "$scr/want" || fail "list runs: $(diff "$scr/want" "$scr/out")"
grep -qxF 'test.keys.bad[1]=not valid! validates as hostname with false' "$scr/err" || fail "list report: $(cat "$scr/err")"
sb 'valcheck nosuchpkg service main "a:string:x"; echo "s=$?"'
grep -qx 's=255' "$scr/out" || fail "missing package: $(cat "$scr/out")"
rm "$scr/test"
echo "valcheck: ok"
