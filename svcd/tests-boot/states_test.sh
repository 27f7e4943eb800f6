# Boot order, state lines, serialised start scripts with their output, K-script time-outs, power-off.
. "$QV_SRC/svcd/tests-boot/common.sh"

late 'kill -USR2 1'
# DBGLVL 2 is overridden by -d 4 (the level-4 state lines below) and hidden from children.
echo 'export DBGLVL=2' > "$T/pre.sh"
setup "S00wait=$WAITLOG" \
	'S05part=printf partial' \
	'S10a=echo a start; sleep 0.3; echo a end' \
	'S10b=echo b start; env | grep -c ^DBGLVL= > /scratch/dbglvl' \
	'X1=touch /scratch/second-sysinit' \
	'K10slow=trap "" TERM; echo slow; while :; do sleep 1; done' \
	'K20next=echo next ran' <<'TAB'
::sysinit:/etc/init.d/rcS S boot
::sysinit:/etc/init.d/rcS X boot
::shutdown:/etc/init.d/rcS K shutdown
::respawnlate:/scratch/late.sh
TAB
boot
[ "$rc" = 130 ] || fail "power-off ended process 1 with $rc, not SIGINT (130)"

# The early states on the console, in order; the rest went to syslog.
prev=0
for l in "Change state 0 -> 1" "- early -" "Change state 1 -> 2" "- hub -" "Connected to hub" \
	"Change state 2 -> 3" "- init -"; do
	n=$(line console.log "$l")
	[ "$n" -gt "$prev" ] || fail "console: \"$l\" missing or out of order"
	prev=$n
done
prev=0
for l in "/etc/rc.d/S10a: a start" "/etc/rc.d/S10a: a end" "/etc/rc.d/S10b: b start" \
	"- init complete -" "Triggering poweroff" "- shutdown -" "/etc/rc.d/K10slow: slow" \
	"/etc/rc.d/K20next: next ran"; do
	n=$(line messages "$l")
	[ "$n" -gt "$prev" ] || fail "syslog: \"$l\" missing or out of order"
	prev=$n
done
has messages "S05part: partial" && fail "output without a newline was logged"
[ "$(cat "$T/dbglvl")" = 0 ] || fail "a start script saw DBGLVL"
[ -e "$T/second-sysinit" ] && fail "the second sysinit line ran"
grep -q "stop /etc/rc.d/K10slow shutdown - took 2[45]\." "$T/messages" ||
	fail "the K script ignoring SIGTERM was not killed after 15 + 10 s"
echo PASS
