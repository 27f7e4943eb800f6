#!/bin/sh
# Button handlers that reboot or power off, each run under a process 1 that turns the
# requests into reboot(2) the way the service manager does; a reboot ends the sandbox with 129,
# a power-off with 130.
: "${QV_ROOT:?}" "${QV_SANDBOX:?}"
scr=$(mktemp -d /tmp/hotplug-test.XXXXXX)
trap 'rm -rf "$scr"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# handler | overlay | flashreset status | event | sandbox status | console
while IFS='|' read -r h ov fr ev want con; do
	: >"$scr/console"
	rm -f "$scr/flashreset"
	# A reboot may come from the handler's background (after the factory reset):
	# waited for at length; where none may come, 2 s show that none does.
	grace=60; [ "$want" = 7 ] && grace=2
	cat >"$scr/pid1.sh" <<S
trap 'busybox reboot -f' TERM
trap 'busybox poweroff -f' USR2
mount --bind /scratch/console /dev/console
printf '#!/bin/sh\necho "\$@" >/scratch/flashreset\nexit $fr\n' >/sbin/flashreset
chmod +x /sbin/flashreset
[ $ov = 1 ] && mkdir -p /overlay && mount -t tmpfs overlayfs /overlay
env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin $ev /etc/rc.button/$h
sleep $grace &
wait
exit 7
S
	sh "$QV_SANDBOX" -r "$QV_ROOT" -s "$scr" -- /bin/sh /scratch/pid1.sh
	rc=$?
	[ "$rc" = "$want" ] || fail "$h $ev (overlay $ov): status $rc, want $want"
	[ "$(cat "$scr/console")" = "$con" ] || fail "$h $ev (overlay $ov): console '$(cat "$scr/console")', want '$con'"
	if [ "$con" = "FACTORY RESET" ]; then
		[ "$(cat "$scr/flashreset" 2>/dev/null)" = "-y" ] || fail "$h $ev: flashreset not run with -y"
	elif [ -e "$scr/flashreset" ]; then
		fail "$h $ev: flashreset ran"
	fi
done <<'T'
reset|0|0|ACTION=released BUTTON=reset SEEN=0|129|REBOOT
reset|1|0|ACTION=released BUTTON=reset SEEN=0|129|REBOOT
reset|0|0|ACTION=released BUTTON=reset SEEN=1|7|
reset|1|0|ACTION=released BUTTON=reset SEEN=7|129|FACTORY RESET
reset|1|1|ACTION=released BUTTON=reset SEEN=7|7|FACTORY RESET
reboot|0|0|ACTION=released BUTTON=reboot SEEN=5|129|REBOOT
reboot|0|0|ACTION=pressed BUTTON=reboot SEEN=5|7|
power|0|0|ACTION=released BUTTON=power SEEN=1|130|
T
echo PASS
