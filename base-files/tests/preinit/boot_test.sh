#!/bin/sh
# /etc/preinit under /sbin/init as process 1, up to the hand-over: the normal
# sequence, failsafe chosen on the console, and by a button.
. "$QV_SRC/svcd/preinit-test/common.sh"

# The console is a FIFO, fed by a helper that holds it open; svcd is a stand-in
# recording what it is handed; -h runs the real dispatcher on the shipped rules,
# with a button event when /scratch/button exists.
cat > "$scr/svcd" <<'EOS'
#!/bin/sh
if [ "$1" = -h ]; then
	sleep 0.8; ip -4 addr show dev eth0 > /scratch/window.addr
	[ -e /scratch/button ] || exec sleep 100
	{ printf "ACTION=pressed\nSUBSYSTEM=button\nBUTTON=reset\nSEEN=0\n\n"; sleep 100; } |
		exec /scratch/harness hotplug "$2"
fi
{ cat /tmp/sysinfo/board_name /tmp/sysinfo/model; ls /tmp/failsafe 2>&1; ip -4 addr show dev eth0; } > /scratch/handover
EOS
boot() {
	rm -f "$scr/handover" "$scr/window.addr" "$scr/failsafe.state" "$scr/cons.out"
	inside "
cp /scratch/svcd /sbin/svcd; chmod +x /sbin/svcd
ip link add eth0 type veth
mkfifo /tmp/cons; mount --bind /tmp/cons /dev/console
# The key goes on until failsafe is chosen (on a loaded machine the window
# may open late); the console stays open for as long as the boot takes.
(exec 3<>/dev/console; for i in \$(seq 1 300); do [ -e /tmp/failsafe ] && break; [ -z '$1' ] || echo '$1' >&3; sleep 0.2; done; sleep 1000) &
# The upgrade tool's part: a record (an incomplete one here) and the lock released.
(for i in \$(seq 1 600); do [ -s /tmp/.failsafe ] && break; sleep 0.1; done
 [ -s /tmp/.failsafe ] || exit 0
 { ls /tmp/failsafe; echo FAILSAFE=\$(tr '\0' '\n' < /proc/\$(pidof -s sh)/environ | grep ^FAILSAFE=); } > /scratch/failsafe.state 2>&1
 echo x > /tmp/fwupgrade; kill \$(cat /tmp/.failsafe)) &
export INITRAMFS=1 container=1
exec /sbin/init" -k "console=ttyS0,115200${2:+ $2}" -d "$QV_BUILD/loader/board.dtb"
	rc=$?
}

# Normal boot: identity, 192.168.1.1/24 during the window, gone at the hand-over.
boot ""
[ $rc = 0 ] || fail "normal boot ended with $rc"
[ "$(head -n 2 "$scr/handover")" = "vazureva,vez33a
VazurEva VozaduVEZEV D33E" ] || { cat "$scr/handover"; fail "board identity"; }
grep -q "inet 192.168.1.1/24 brd 192.168.1.255" "$scr/window.addr" || { cat "$scr/window.addr"; fail "no preinit address in the window"; }
grep -q inet "$scr/handover" && fail "preinit address left at the hand-over"
grep -q "No such file" "$scr/handover" || fail "failsafe marker on a normal boot"
[ ! -e "$scr/failsafe.state" ] || fail "failsafe on a normal boot"

# "f" Enter on the console: failsafe mode until the upgrade record comes.
boot f
[ -e "$scr/failsafe.state" ] || fail "no failsafe after f on the console"
grep -qx "/tmp/failsafe" "$scr/failsafe.state" || { cat "$scr/failsafe.state"; fail "failsafe marker"; }
[ -e "$scr/handover" ] || fail "no hand-over after the upgrade record"

# failsafe= on the kernel command line chooses it without a key.
boot "" failsafe=1
[ -e "$scr/failsafe.state" ] || fail "no failsafe with failsafe= on the command line"

# A button event during the window, through the preinit dispatcher.
touch "$scr/button"
boot ""
rm -f "$scr/button"
[ -e "$scr/failsafe.state" ] || fail "no failsafe after the button"
echo PASS
