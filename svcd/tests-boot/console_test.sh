# The console shell on a terminal: prompt, Enter, a shell owning its terminal; a login when ttylogin is 1.
. "$QV_SRC/svcd/tests-boot/common.sh"
command -v tmux >/dev/null || fail "tmux is missing (tools/debian-packages.txt)"

late 'while [ ! -e /scratch/stop ]; do usleep 50000; done
kill -USR2 1'
S=qv-console-$$
screen() { tmux capture-pane -p -t "$S" 2>/dev/null; }
# expect SECONDS TEXT: polls the terminal for TEXT.
expect() {
	n=$(($1 * 10))
	until screen | grep -qF -- "$2"; do
		n=$((n - 1))
		[ $n -gt 0 ] || { screen; tmux kill-session -t "$S"; fail "no \"$2\" on the console"; }
		sleep 0.1
	done
}
# console SETUP_LINES: boots in a tmux pane, the kernel naming ttyS0 its console.
console() {
	rm -f "$T/stop" "$T/rc"
	echo "$1" > "$T/pre.sh"
	setup "S00wait=$WAITLOG" <<'TAB'
::sysinit:/etc/init.d/rcS S boot
::askconsole:/usr/libexec/login.sh
::respawnlate:/scratch/late.sh
TAB
	tmux new-session -d -s "$S" -x 120 -y 40 \
		"KCMD='console=ttyS0,115200' sh $T/run.sh; echo \$? > $T/rc; sleep 30"
}
finish() {
	touch "$T/stop"
	n=0
	until [ -s "$T/rc" ]; do n=$((n + 1)); [ $n -lt 200 ] || break; sleep 0.1; done
	tmux kill-session -t "$S" 2>/dev/null
	[ "$(cat "$T/rc" 2>/dev/null)" = 130 ] || fail "power-off ended with $(cat "$T/rc" 2>/dev/null)"
}

console ''
expect 10 "Please press Enter to activate this console."
tmux send-keys -t "$S" Enter
tmux send-keys -t "$S" 'echo ok-$((6*7)) $(cut -d" " -f7 /proc/$$/stat) $(cut -d" " -f5,8 /proc/$$/stat)' Enter
expect 5 "ok-42"
# A controlling terminal (tty_nr not 0) whose foreground group is the shell's.
fields=$(screen | grep '^ok-42' | head -n1)
set -- $fields
[ "$2" != 0 ] || fail "the console shell has no controlling terminal"
[ "$3" = "$4" ] || fail "the shell's group $3 is not the terminal's foreground group $4"
finish

console "mkdir -p /etc/config; printf 'config system\n\toption ttylogin 1\n' > /etc/config/system"
expect 10 "Please press Enter to activate this console."
tmux send-keys -t "$S" Enter
expect 5 "login:"
finish
echo PASS
