#!/bin/sh
# The system object on a real bus: board, info, reboot, signal, image
# validation and the fwupgrade refusals, also to a caller that is not root; then the full hand-over from process 1
# to upgraded and a stand-in stage two.
. "$(dirname "$0")/common.sh"

# The validator stand-in acts on the image's first word: print the rest as
# JSON, print nothing, or print and then crash. It records its environment.
cat > "$scr/validator" <<'EOF2'
#!/bin/sh
env > /scratch/validator.env
read -r how json < "$1"
case $how in
print) echo "$json" ;;
crash) echo "$json"; kill -SEGV $$ ;;
esac
exit 0
EOF2
cat > "$scr/stage2" <<'EOF2'
#!/bin/sh
{ echo "args=$*"; env | grep '^UPGRADE_' | sort; echo "wdtfd=$WDTFD"; } > /scratch/stage2
exit 0
EOF2
# Double and single quotes, an escape, an unquoted value, an unknown key.
cat > "$scr/release" <<'EOF2'
DISTRIB_ID='Quorvel'
DISTRIB_RELEASE="1.0" 'x y' \!
DISTRIB_REVISION=r1
distrib_target="ramips/mt7621"
OTHER="x"
EOF2
setup='
cp /scratch/validator /usr/libexec/validate_firmware_image 2>/dev/null || { mkdir -p /usr/libexec; cp /scratch/validator /usr/libexec/validate_firmware_image; }
mkdir -p /lib/upgrade; cp /scratch/stage2 /lib/upgrade/stage2; chmod +x /usr/libexec/validate_firmware_image /lib/upgrade/stage2
img() { echo "$2" > /tmp/$1.img; }
img broken "print {\"valid\": false, \"forceable\": false, \"allow_backup\": true, \"tests\": {}}"
img invalid "print {\"valid\": false, \"forceable\": true, \"allow_backup\": false, \"tests\": {}}"
img nobackup "print {\"valid\": true, \"forceable\": true, \"tests\": {}}"
img good "print {\"valid\": true, \"forceable\": true, \"allow_backup\": true, \"tests\": {\"size\": true}}"
img silent "silent"
img crash "crash {\"valid\": true, \"forceable\": true, \"allow_backup\": true}"
img array "print [ true ]"
mkdir -p /usr/share/acl.d
echo "{ \"user\": \"nobody\", \"access\": { \"system\": { \"methods\": [ \"*\" ] } } }" > /usr/share/acl.d/nobody.json
/sbin/hubd -s /tmp/hub.sock 2>/dev/null &
# Until the bus takes connections (status 10 is "Connection failed").
i=0
while /bin/hub -s /tmp/hub.sock list >/dev/null 2>&1; [ $? = 10 ] && [ $i -lt 400 ]; do usleep 50000; i=$((i + 1)); done
system_up() { /bin/hub -s /tmp/hub.sock -t 30 wait_for system >/dev/null 2>&1; }
call() { /bin/hub -s /tmp/hub.sock -S call system "$@"; echo "status $?"; }
'

inside "$setup"'
mkdir -p /tmp/sysinfo
echo "vazureva,vez33a" > /tmp/sysinfo/board_name
printf "VazurEva VozaduVEZEV D33E\tjunk\n" > /tmp/sysinfo/model
cp /scratch/release /etc/quorvel_release
/scratch/harness system /tmp/hub.sock 2> /scratch/harness.log &
system_up
{
# nobody may call the object, but not replace the firmware: refused before
# the image is even looked at.
nobody() { su nobody -s /bin/sh -c "/bin/hub -s /tmp/hub.sock -S call system $1 -" < /tmp/args.json; echo "nobody status $?"; }
echo "{}" > /tmp/args.json
nobody board
echo "{\"path\": \"/tmp/good.img\", \"prefix\": \"/tmp\", \"command\": \"/lib/upgrade/do_stage2\"}" > /tmp/args.json
rm -f /scratch/validator.env
nobody fwupgrade
[ -e /scratch/validator.env ] && echo "validator ran for nobody"
call board; call info; call reboot
sleep 100 & victim=$!
call signal "{\"pid\": $victim}"
call signal "{\"pid\": $victim, \"signum\": 15}"
i=0; while kill -0 $victim 2>/dev/null && [ $i -lt 400 ]; do usleep 50000; i=$((i + 1)); done
kill -0 $victim 2>/dev/null && echo "victim alive"
call signal "{\"pid\": 0, \"signum\": 15}"
call signal "{\"pid\": -1, \"signum\": 15}"
call signal "{\"pid\": 999999, \"signum\": 15}"
for i in good silent crash array; do call validate_firmware_image "{\"path\": \"/tmp/$i.img\"}"; done
call validate_firmware_image "{}"
p="\"prefix\": \"/tmp\", \"command\": \"/lib/upgrade/do_stage2\""
call fwupgrade "{\"path\": \"/tmp/broken.img\", $p, \"force\": true}"
call fwupgrade "{\"path\": \"/tmp/invalid.img\", $p}"
call fwupgrade "{\"path\": \"/tmp/nobackup.img\", $p, \"backup\": \"/tmp/b.tgz\"}"
call fwupgrade "{\"path\": \"/tmp/silent.img\", $p}"
call fwupgrade "{\"path\": \"/tmp/crash.img\", $p}"
call fwupgrade "{\"path\": \"/tmp/good.img\", \"command\": \"x\"}"
call fwupgrade "{\"path\": \"/tmp/good.img\", \"prefix\": \"/tmp\"}"
call fwupgrade "{\"path\": \"/tmp/good.img\", \"prefix\": \"/nonexistent\", \"command\": \"x\"}"
call fwupgrade "{\"path\": \"/tmp/good.img\", $p, \"backup\": \"/tmp/b.tgz\", \"options\": {\"save_partitions\": 1}}"
call validate_firmware_image "{\"path\": \"/tmp/good.img\"}"
grep "^UPGRADE_" /scratch/validator.env
} > /scratch/out 2>&1
uname -r > /scratch/uname
grep -m1 "^model name" /proc/cpuinfo | sed "s/^[^:]*: //" > /scratch/cpu
'
out=$scr/out
n=0
expect() {
	n=$((n + 1))
	grep -qxF -- "$1" "$out" || { cat "$out"; fail "missing line $n: $1"; }
}
kernel=$(cat "$scr/uname"); cpu=$(cat "$scr/cpu")
[ "$(grep '^nobody status' "$out" | tr '\n' ' ')" = "nobody status 0 nobody status 6 " ] \
	|| { cat "$out"; fail "nobody's board and fwupgrade statuses"; }
expect "Command failed: Permission denied"
grep -q "validator ran for nobody" "$out" && fail "fwupgrade looked at the image for nobody"
expect "{\"kernel\":\"$kernel\",\"hostname\":\"Quorvel\",\"system\":\"$cpu\",\"model\":\"VazurEva VozaduVEZEV D33E\",\"board_name\":\"vazureva,vez33a\",\"release\":{\"distribution\":\"Quorvel\",\"version\":\"1.0x y!\",\"revision\":\"\",\"target\":\"ramips/mt7621\"}}"
grep -q '^{"localtime":[0-9]*,"uptime":[0-9]*,"load":\[[0-9]*,[0-9]*,[0-9]*\],"memory":{"total":[1-9][0-9]*,"free":[0-9]*,"shared":[0-9]*,"buffered":[0-9]*},"swap":{"total":[0-9]*,"free":[0-9]*}}$' "$out" || { cat "$out"; fail "info"; }
grep -q "reboot requested" "$scr/harness.log" || fail "reboot did not reach the shutdown hook"
grep -q "victim alive" "$out" && fail "signal did not kill"
# board, info, reboot, then signal: no signum, sent, pid 0, pid -1, no such process.
[ "$(grep '^status' "$out" | head -n 8 | tr '\n' ' ')" = "status 0 status 0 status 0 status 2 status 0 status 2 status 2 status 4 " ] \
	|| { cat "$out"; fail "board/info/reboot/signal statuses"; }
expect '{"valid":true,"forceable":true,"allow_backup":true,"tests":{"size":true}}'
# good, silent, crash, array, no path.
[ "$(grep '^status' "$out" | sed -n 9,13p | tr '\n' ' ')" = "status 0 status 9 status 9 status 9 status 2 " ] \
	|| { cat "$out"; fail "validate statuses"; }
expect '{"error":{"message":"Firmware image is broken and cannot be installed"}}'
expect '{"error":{"message":"Firmware image is invalid"}}'
expect "{\"error\":{\"message\":\"Firmware image doesn't allow preserving a backup\"}}"
[ "$(grep -c '"Firmware image couldn.t be validated"' "$out")" = 2 ] || fail "silent and crashing validators not refused"
# broken, invalid, no backup, silent, crash, no prefix, no command, bad prefix, no upgraded.
[ "$(grep '^status' "$out" | sed -n 14,22p | tr '\n' ' ')" = "status 8 status 8 status 8 status 9 status 9 status 2 status 2 status 9 status 9 " ] \
	|| { cat "$out"; fail "fwupgrade statuses"; }
grep -q "Failed to chroot for upgraded exec." "$scr/harness.log" || fail "chroot failure not reported"
grep -q "Failed to exec upgraded." "$scr/harness.log" || fail "exec failure not reported"
grep -q "^UPGRADE_" "$out" && fail "UPGRADE_* variables left after a failed hand-over"

# The full hand-over: the harness is process 1, as svcd would be.
rm -f "$scr/stage2.out"
inside "$setup"'
mkdir -p /tmp/root; for d in sbin lib lib64 usr; do mkdir -p /tmp/root/$d && mount --bind /$d /tmp/root/$d; done
(
system_up
call fwupgrade "{\"path\": \"/tmp/invalid.img\", \"prefix\": \"/tmp/root\", \"command\": \"/lib/upgrade/do_stage2\",
	\"force\": true, \"backup\": \"/tmp/b.tgz\",
	\"options\": {\"save_partitions\": 1, \"bad-name\": 1, \"label\": \"x\", \"keep\": true}}" > /scratch/out 2>&1
) &
exec /scratch/harness system /tmp/hub.sock /scratch/wdt 2> /scratch/harness.log
'
rc=$?
[ $rc = 129 ] || { cat "$scr/harness.log"; fail "hand-over ended with $rc, not the reboot after stage two"; }
cat > "$scr/want" <<'E'
args=/tmp/invalid.img /lib/upgrade/do_stage2
UPGRADE_BACKUP=/tmp/b.tgz
UPGRADE_OPT_KEEP=1
UPGRADE_OPT_SAVE_PARTITIONS=1
wdtfd=
E
cmp -s "$scr/stage2" "$scr/want" || { cat "$scr/stage2"; fail "stage two's arguments and environment"; }
grep -q 'Option "bad-name" contains invalid characters' "$scr/harness.log" || fail "bad option name not reported"
grep -q 'Option "label" has unsupported type: 3' "$scr/harness.log" || fail "string option not reported"
grep -q X "$scr/wdt" || fail "upgraded did not feed the watchdog it was handed"
echo "system: ok"
