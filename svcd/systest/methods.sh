# The `service` object: every method's replies and status codes, and the notifications.
. "$QV_SRC/svcd/systest/common.sh"
sandbox_run <<'EOF'
start_all
subscribe_service /tmp/notes -S
st() { call "$@" >/dev/null; echo $?; }

# set / add
expect_eq "$(st set '{"instances":{}}')" 2 "set without name"
expect_eq "$(st add '{"script":"x"}')" 2 "add without name"
cat >/tmp/h.sh <<'S'
#!/bin/sh
trap 'echo hup >>/tmp/sig' HUP
trap 'echo term >>/tmp/sig; exit 0' TERM
: >/tmp/ready.$$
while :; do usleep 50000; done
S
chmod +x /tmp/h.sh
set_ok '{"name":"svc","instances":{"a":{"command":["/tmp/h.sh"],"data":{"firewall":[{"x":1}],"other":1}},"b":{"command":["/tmp/h.sh"]},"n":{"data":{"firewall":[{"n":2}]}}},"data":{"firewall":[{"s":1}]},"triggers":[["config.change",[["run_script","/bin/true"]],0]],"validate":[{"package":"pk","type":"t1","data":{"o1":"uinteger"}},{"package":"pk","type":"t1","data":{"o2":"string"}},{"package":"pk","type":"t2","data":{"o3":"bool"}},{"package":"zz","type":"t","data":{"o":"host"}},{"package":"incomplete","type":"t"}]}'
wait_until 5 running svc b || fail "svc not started"
wait_until 5 grep -q "service.start" /tmp/notes || fail "no service.start"
grep -q '"instance.start".*"instance":"a"' /tmp/notes || fail "no instance.start"

# list
expect_eq "$(call list '{"name":"nope"}')" '{}' "list of an unknown name"
v=$(call list '{"name":"svc","verbose":true}')
echo "$v" | grep -q '"triggers":\[\["config.change"' || fail "verbose triggers: $v"
echo "$v" | grep -q '"validate":\[{"package":"zz"' || fail "validate, last declared first: $v"
call list '{"name":"svc"}' | grep -q '"validate"' && fail "validate listed without verbose"

# get_data
expect_eq "$(call get_data '{"type":"firewall"}')" '{"svc":{"firewall":[{"s":1}],"a":{"firewall":[{"x":1}]},"n":{"firewall":[{"n":2}]}}}' "get_data by type"
expect_eq "$(call get_data '{"name":"svc","instance":"a","type":"other"}')" '{"svc":{"a":{"other":1}}}' "get_data by instance"

# validate
expect_eq "$(call validate '{"service":"anything"}')" '' "validate with service"
expect_eq "$(call validate '{"package":"pk"}')" '{"pk":{"t1":{"o1":"uinteger","o2":"string"},"t2":{"o3":"bool"}}}' "validate listing"
expect_eq "$(call validate '{"package":"pk","type":"t2"}')" '{"pk":{"t2":{"o3":"bool"}}}' "validate by type"

# signal (once the helper has set its traps)
ready() { for i in "$@"; do wait_until 5 test -e /tmp/ready.$(pid_of svc $i) || fail "$i not ready"; done; }
ready a
expect_eq "$(st signal '{"name":"svc","instance":"a"}')" 0 "signal default"
wait_until 5 grep -q hup /tmp/sig || fail "SIGHUP not delivered"
expect_eq "$(st signal '{"name":"svc","instance":"a","signal":999}')" 2 "invalid signal"
expect_eq "$(st signal '{"name":"svc","instance":"zz"}')" 4 "signal unknown instance"
expect_eq "$(st signal '{"name":"svc","instance":"n"}')" 4 "signal instance without process"
expect_eq "$(st signal '{"name":"none"}')" 4 "signal unknown service"
expect_eq "$(st signal '{"instance":"a"}')" 4 "signal without name"

# event
expect_eq "$(st event '{"type":"config.change"}')" 2 "event without data"
expect_eq "$(st event '{"data":{}}')" 2 "event without type"
expect_eq "$(st event '{"type":"config.change","data":{"package":"network"}}')" 0 "event"
wait_until 5 grep -q '"config.change": {"config":"network"}' /tmp/notes || fail "no config.change notification: $(cat /tmp/notes)"

# state
expect_eq "$(st state '{"name":"svc"}')" 2 "state without spawn"
expect_eq "$(st state '{"spawn":true}')" 4 "state without name"
expect_eq "$(st state '{"name":"none","spawn":true}')" 4 "state of an unknown service"

# update_start / update_complete: instances not offered in between go.
expect_eq "$(st update_start '{}')" 2 "update_start without name"
expect_eq "$(st update_complete '{"name":"none"}')" 4 "update_complete of an unknown service"
pa=$(pid_of svc a)
pb=$(pid_of svc b)
expect_eq "$(st update_start '{"name":"svc"}')" 0 "update_start"
call add '{"name":"svc","instances":{"a":{"command":["/tmp/h.sh"]}}}' >/dev/null || fail "add"
expect_eq "$(st update_complete '{"name":"svc"}')" 0 "update_complete"
wait_until 5 sh -c '! running svc b' || fail "b not stopped by update_complete"
# (its "term" line must land before the signal test below starts counting)
wait_until 5 sh -c "! kill -0 $pb 2>/dev/null" || fail "b still alive after update_complete"
expect_eq "$(pid_of svc a)" "$pa" "a kept by update_complete"

# signal to every running instance; then delete
set_ok '{"name":"svc","instances":{"a":{"command":["/tmp/h.sh"]},"b":{"command":["/tmp/h.sh"]}}}'
wait_until 5 running svc b || fail "b not back"
: >/tmp/sig
ready a b
expect_eq "$(st signal '{"name":"svc","signal":15}')" 0 "signal all"
wait_until 5 sh -c '[ $(grep -c term /tmp/sig) -eq 2 ]' || fail "SIGTERM not sent to both"
expect_eq "$(st delete '{}')" 4 "delete without name"
expect_eq "$(st delete '{"name":"none"}')" 4 "delete unknown service"
expect_eq "$(st delete '{"name":"svc","instance":"zz"}')" 4 "delete unknown instance"
log_has "instance zz not found" || fail "no not-found line"
expect_eq "$(st delete '{"name":"svc"}')" 0 "delete"
wait_until 5 grep -q '"service.stop": {"service":"svc"}' /tmp/notes || fail "no service.stop"
grep -q '"instance.stop"' /tmp/notes || fail "no instance.stop"
# Service names are plain file names: never a path out of /etc/init.d, never
# a pattern. The valid name's running action, queued after the refused
# ones, shows that none of them ran.
printf '#!/bin/sh\ntouch /tmp/evil-ran\n' >/scratch/evil
printf '#!/bin/sh\ntouch /tmp/plain-ran\n' >/etc/init.d/plain.name-1
chmod 755 /scratch/evil /etc/init.d/plain.name-1
for n in '../../scratch/evil' '*' '.' '..' 'a/b' '' 'pl?in.name-1' '[p]lain.name-1'; do
	expect_eq "$(st set "{\"name\":\"$n\",\"instances\":{}}")" 2 "set with the name '$n'"
done
expect_eq "$(st set '{"name":"plain.name-1"}')" 0 "set with a plain name"
wait_until 5 test -e /tmp/plain-ran || fail "the running action of a plain name did not run"
[ -e /tmp/evil-ran ] && fail "a script outside /etc/init.d ran"
expect_eq "$(call list | grep -c '"\*"\|evil')" 0 "refused names listed"

# A reply larger than the bus takes answers an error, not an empty success.
for s in big1 big2; do
	{ printf '{"name":"%s","data":{"blob":"' $s; head -c 600000 /dev/zero | tr '\0' x; printf '"}}'; } |
		hub -S call service set - >/dev/null || fail "set $s"
done
expect_eq "$(call list '{"name":"big1"}' | wc -c)" 600030 "the listing of one"
expect_ne "$(st list)" 0 "status of a listing too large to send"
mkdir -p /usr/libexec
cat >/usr/libexec/validate_firmware_image <<'S'
#!/bin/sh
printf '{"valid":true,"blob":"'; head -c 1100000 /dev/zero | tr '\0' x; printf '"}\n'
S
chmod 755 /usr/libexec/validate_firmware_image
hub -S call system validate_firmware_image '{"path":"/tmp/image"}' >/dev/null 2>&1
expect_ne $? 0 "status of a validation reply too large to send"
EOF
