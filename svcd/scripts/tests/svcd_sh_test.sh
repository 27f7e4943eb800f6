#!/bin/sh
# svcd.sh in the staged root: a fixture script's description compared as JSON, the direct calls, validation with hostile values.
. "$QV_SRC/svcd/systest/common.sh"
sandbox_run <<'EOF'
set +u
mkdir -p /etc/init.d /etc/rc.d /etc/config /tmp/bin
# A stand-in bus tool: every call's method and message, one line each.
cat >/tmp/bin/hub <<'S'
#!/bin/sh
printf '%s %s\n' "$3" "$4" >>/tmp/hub.log
S
chmod +x /tmp/bin/hub
export PATH=/tmp/bin:$PATH

. /usr/share/vazavuz/shjson.sh
# norm JSON: the text as the JSON library writes it, for comparison.
norm() {
	json_set_namespace cmp _old
	json_load "$1" || fail "not JSON: $1"
	json_dump
	json_set_namespace "$_old"
}
expect_json() {
	[ "$(norm "$1")" = "$(norm "$2")" ] || fail "$3:
got  $1
want $2"
}

cat >/etc/init.d/fix <<'S'
#!/bin/sh /etc/rc.common
START=20
USE_SVCD=1
validate_section() {
	qconf_validate_section fix fix "$1" 'port:port:22' 'name:string'
}
start_service() {
	json_init
	json_add_string mine kept
	svcd_open_instance
	svcd_set_param command /usr/sbin/d ""
	svcd_append_param command -p 22
	svcd_set_param env A=1 B= C
	svcd_append_param env D=4=x
	svcd_set_param limits core=1 "" dropped=2
	svcd_set_param respawn
	svcd_set_param reload_signal HUP
	svcd_set_param nice -5
	svcd_set_param stdout 1
	svcd_set_param no_new_privs 0
	svcd_set_param user nobody
	svcd_set_param error "first" "second"
	svcd_set_param bogus x
	svcd_add_jail d log procfs unknown
	svcd_add_jail_mount /etc/a "/etc/b /etc/c"
	svcd_add_jail_mount_rw /tmp
	svcd_add_mdns ssh tcp 22 daemon=d
	svcd_close_instance
	svcd_open_instance
	svcd_set_param respawn 5 1 -1
	svcd_add_jail_mount /ignored
	svcd_close_instance
	svcd_open_instance named
	svcd_set_param command /bin/true
	svcd_close_instance
	json_get_var mine mine
	echo "$mine" >/tmp/own
}
service_triggers() {
	svcd_add_reload_trigger fix system
	svcd_add_reload_interface_trigger lan
	svcd_add_config_trigger config.change other /bin/echo a "b c"
	svcd_add_interface_trigger interface.update wan /bin/echo w
	svcd_add_raw_trigger boot.done 500 /bin/true
	svcd_add_validation validate_section
	svcd_add_validation validate_section
}
service_data() {
	svcd_open_data
	json_add_string k v
	svcd_close_data
}
S
chmod +x /etc/init.d/fix
ln -s ../init.d/fix /etc/rc.d/S20fix

# Through the start link, traced: every instance carries trace, the
# triggers name /etc/init.d/fix, the respawn defaults are the built-in ones.
: >/tmp/hub.log
SVCD_DEBUG=1 /etc/rc.d/S20fix trace 2>/tmp/debug || fail "trace failed"
expect_eq "$(cat /tmp/own)" kept "the script's own JSON"
want='{"name":"fix","script":"/etc/rc.d/S20fix","instances":{
 "instance1":{"trace":true,"command":["/usr/sbin/d","","-p","22"],"env":{"A":"1","B":"","C":"","D":"4=x"},
  "limits":{"core":"1"},"respawn":["3600","5","5"],"reload_signal":1,"nice":-5,"stdout":true,
  "no_new_privs":false,"user":"nobody","error":["first"],
  "jail":{"name":"d","log":true,"procfs":true,"mount":{"/etc/a":"0","/etc/b":"0","/etc/c":"0","/tmp":"1"}},
  "data":{"mdns":{"ssh_22":{"service":"_ssh._tcp.local","port":22,"txt":["daemon=d"]}}}},
 "instance2":{"trace":true,"respawn":["5","1","-1"]},
 "named":{"trace":true,"command":["/bin/true"]}},
 "triggers":[
  ["config.change",["if",["eq","package","fix"],["run_script","/etc/init.d/fix","reload"]],1000],
  ["config.change",["if",["eq","package","system"],["run_script","/etc/init.d/fix","reload"]],1000],
  ["interface.*",["if",["eq","interface","lan"],["run_script","/etc/init.d/fix","reload"]],1000],
  ["config.change",["if",["eq","package","other"],["run_script","/bin/echo","a","b c"]],1000],
  ["interface.update",["if",["eq","interface","wan"],["run_script","/bin/echo","w"]],1000],
  ["boot.done",[["run_script","/bin/true"]],500]],
 "validate":[{"package":"fix","type":"fix","data":{"port":"port","name":"string"}},
  {"package":"fix","type":"fix","data":{"port":"port","name":"string"}}],
 "data":{"k":"v"}}'
expect_json "$(cat /tmp/debug)" "$want" "debug output"
expect_json "$(sed -n 's/^set //p' /tmp/hub.log)" "$want" "message sent with set"

# A script's own delay of 0 drops the delay element; the respawn defaults
# come from the first service section of system, the others' left alone;
# an argument sends "add".
printf "config system\n\toption hostname 'r'\nconfig service 'first'\n\toption respawn_threshold '100'\nconfig service\n\toption respawn_threshold '999'\n\toption respawn_timeout '7'\n" >/etc/config/system
sed -i 's/^USE_SVCD=1/&\nSVCD_RELOAD_DELAY=0/' /etc/init.d/fix
: >/tmp/hub.log
/etc/init.d/fix start one || fail "start one failed"
msg=$(sed -n 's/^add //p' /tmp/hub.log)
[ -n "$msg" ] || fail "start with an argument did not use add: $(cat /tmp/hub.log)"
expect_eq "$(echo "$msg" | vevidoreri -e '@.instances.instance1.respawn[*]' | tr '\n' ' ')" "100 5 5 " "respawn from system"
expect_eq "$(echo "$msg" | vevidoreri -e '@.triggers[0][2]')" "" "delay with SVCD_RELOAD_DELAY=0"
expect_eq "$(echo "$msg" | vevidoreri -e '@.instances.instance1.trace')" "" "trace without the trace action"

# The direct calls; an unknown signal name sends nothing.
initscript=/etc/init.d/fix
. /lib/functions.sh
. /lib/functions/svcd.sh
: >/tmp/hub.log
svcd_send_signal dnsmasq '*' HUP || fail "signal"
svcd_send_signal dnsmasq i1 NOSUCH && fail "unknown signal name accepted"
svcd_send_signal dnsmasq i1
svcd_kill fix foo
svcd_kill
svcd_set_config_changed 'net"work'
expect_eq "$(wc -l </tmp/hub.log)" 5 "calls made"
n=0
while IFS= read -r line; do
	n=$((n + 1))
	case $n in
	1) expect_json "${line#signal }" '{"name":"dnsmasq","signal":1}' "signal all" ;;
	2) expect_json "${line#signal }" '{"name":"dnsmasq","instance":"i1"}' "signal instance" ;;
	3) expect_json "${line#delete }" '{"name":"fix","instance":"foo"}' "delete instance" ;;
	4) expect_json "${line#delete }" '{}' "delete without names" ;;
	5) expect_json "${line#event }" '{"type":"config.change","data":{"package":"net\"work"}}' "event" ;;
	esac
done </tmp/hub.log

# Configuration values stay data: quotes, command substitutions, backticks
# and newlines come back as text, and the options are local to the call.
hostile="it's \$(touch /tmp/pwned1) \`touch /tmp/pwned2\` \"; touch /tmp/pwned3; '
touch /tmp/pwned4"
touch /etc/config/fix
qconf set fix.main=fix
qconf set "fix.main.name=$hostile"
qconf set fix.main.port=80
qconf set fix.main.bad=notaport
qconf commit fix
seen() { got_name=$name got_port=$port got_bad=${bad-unset} got_status=$2 got_section=$1; return 3; }
qconf_load_validate fix fix main seen 'port:port:22' 'name:string' 'bad:port:7' 2>/tmp/valerr
expect_eq "$?" 3 "status of the callback"
expect_eq "$got_section $got_status" "main 255" "callback arguments"
expect_eq "$got_port" 80 "port"
[ "$got_name" = "$hostile" ] || fail "hostile value changed: [$got_name]"
expect_eq "$got_bad" unset "invalid option"
ls /tmp/pwned* 2>/dev/null && fail "a configuration value ran as code"
[ -z "${port+x}${name+x}" ] || fail "options leaked out of qconf_load_validate"
grep -q 'fix.main.bad=notaport validates as port with false' /tmp/valerr || fail "no validator report: $(cat /tmp/valerr)"
qconf_load_validate fix fix main "" 'port:port:22'
expect_eq "$?" 0 "status without a callback"
# A declaration made without the validator is the one its output makes, and
# text that only its output handles so goes to it: one row per spec list
# (package, type, then the specs, separated by "|").
decl() {
	local _o
	json_set_namespace "$1" _o
	json_init
	json_add_array validate
	shift
	"$@"
	echo "status $?"
	json_dump
	json_set_namespace "$_o"
}
while IFS= read -r row; do
	IFS='|'
	set -f
	# shellcheck disable=SC2086
	set -- $row
	set +f
	unset IFS
	pkg=$1 type=$2
	shift 2
	want=$(decl want eval "$(/sbin/valcheck "$pkg" "$type" "" "$@" 2>/dev/null)")
	got=$(decl got qconf_validate_section "$pkg" "$type" "" "$@")
	[ "$got" = "$want" ] || fail "declaration of $row:
got  $got
want $want"
done <<'T'
network|route|interface:string|target:cidr4|metric:uinteger:0|table:or(range(0,65535),string)
system|system|hostname:string:Quorvel|nodatatype|empty:|default:string:a:b
fix|fix|log_proto:or("tcp", "udp"):udp|p:port
fix|fix|a:or("x y", "z")|p:port
fix|fix|a:"port"|b:$HOME`x`|c:'it'\''s'
fix|fix|re:regex(a\:b):x|p:port
fix|fix|odd::port|p:port
fix|fix|:port
pk$x|t'y|p:port
T
# With no spec at all the validator refuses, and so does the call.
qconf_validate_section fix fix "" 2>/dev/null && fail "a declaration without specs succeeded"
# Two arguments are the validator's check of one value.
qconf_validate_section port 80 2>/dev/null || fail "port 80 refused"
qconf_validate_section port x 2>/dev/null && fail "port x accepted"

# A link whose name differs from its target's names the target's service.
ln -s ../init.d/fix /etc/rc.d/S30other
: >/tmp/hub.log
/etc/rc.d/S30other start || fail "start through S30other failed"
expect_eq "$(sed -n 's/^set //p' /tmp/hub.log | vevidoreri -e '@.name')" fix "service named by the link's target"
EOF
