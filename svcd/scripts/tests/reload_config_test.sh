#!/bin/sh
# reload_config in the staged root: config.change for exactly the changed and removed packages, kept across a bus outage, serialised runs.
. "$QV_SRC/svcd/systest/common.sh"
sandbox_run <<'EOF'
set +u
mkdir -p /etc/config
# Only the three packages below: the image ships others (firewall).
rm -f /etc/config/*
printf "config interface 'lan'\n\toption proto 'static'\n" >/etc/config/network
printf "config dropbear\n\toption Port '22'\n" >/etc/config/dropbear
printf "config system\n\toption hostname 'r'\n" >/etc/config/system
start_all

# svcd notifies config.change on its object for every accepted event.
# It is live once one of its own probes comes through (the probes are left
# out of what events reports).
probe=0
listen() {
	hub -S subscribe service >>/tmp/notes 2>/dev/null &
	LISTENER=$!
	probe=$((probe + 1))
	i=0
	until grep -q "\"listening$probe\"" /tmp/notes; do
		[ $i -lt 200 ] || fail "the listener saw no notification"
		call event "{\"type\":\"config.change\",\"data\":{\"package\":\"listening$probe\"}}" >/dev/null
		usleep 100000
		i=$((i + 1))
	done
}
mark=0
# events: the packages notified since the last call, in order, in $EV.
events() {
	mark=$((mark + 1))
	call event "{\"type\":\"config.change\",\"data\":{\"package\":\"mark$mark\"}}" >/dev/null
	wait_until 30 grep -q "\"mark$mark\"" /tmp/notes || fail "marker $mark not seen"
	sed -n 's/.*"config.change": *{ *"config": *"\([^"]*\)".*/\1/p' /tmp/notes |
		sed -n "/^mark$((mark - 1))\$/,/^mark$mark\$/p" | grep -v '^mark\|^listening' | tr '\n' ' ' >/tmp/ev
	EV=$(cat /tmp/ev)
}
: >/tmp/notes
listen
events

reload_config
events; expect_eq "$EV" "" "first run"
expect_eq "$(wc -l </var/run/config.md5)" 3 "checksum lines"
grep -qx '[0-9a-f]\{32\}  /var/run/config.check/network' /var/run/config.md5 || fail "checksum line: $(cat /var/run/config.md5)"
[ -e /var/run/config.check ] && fail "scratch directory left"
reload_config
events; expect_eq "$EV" "" "run without a change"

qconf set network.lan.proto=dhcp
qconf commit network
reload_config
events; expect_eq "$EV" "network " "committed change"

# A value over several lines belongs to its own package, whatever its later
# lines look like; each change of it is one event for that package alone.
while IFS= read -r value; do
	qconf set "system.@system[0].hostname=$(printf "$value")"
	qconf commit system
	reload_config
	events; expect_eq "$EV" "system " "multi-line value $value"
done <<'T'
a\nnetwork.lan.proto='x'
a\nnetwork.lan.proto='y'
it's\nnetwork.lan.proto='y'
it's\nnetwork.lan.proto='z'\n
T

printf "config x\n" >/etc/config/newpkg
reload_config
events; expect_eq "$EV" "" "new package"
rm /etc/config/dropbear
reload_config
events; expect_eq "$EV" "dropbear " "removed package"
reload_config
events; expect_eq "$EV" "" "run after the removal"
qconf set system.@system[0].hostname=s
qconf commit system
rm /etc/config/newpkg
reload_config
events; expect_eq "$EV" "newpkg system " "removal and change, in checksum order"

# The manager is away: nothing is accepted, so both changes are sent
# again once it is back, and only then recorded.
kill $SVCD
wait $SVCD $LISTENER 2>/dev/null
qconf set network.lan.proto=static
qconf commit network
rm /etc/config/system
reload_config
start_svcd
listen
reload_config
events; expect_eq "$EV" "network system " "changes kept over the outage"
reload_config
events; expect_eq "$EV" "" "run after the outage"

# Two runs at once: the second waits for the first, and then has nothing
# left to send.
mkdir -p /tmp/bin
cat >/tmp/bin/hub <<'S'
#!/bin/sh
echo "begin $4" >>/tmp/calls
sleep 1
echo "end" >>/tmp/calls
S
chmod +x /tmp/bin/hub
printf "config a\n" >/etc/config/network
printf "config b\n" >/etc/config/dropbear
reload_config
printf "config c\n" >/etc/config/network
printf "config d\n" >/etc/config/dropbear
: >/tmp/calls
PATH=/tmp/bin:$PATH reload_config & r1=$!
wait_until 30 grep -q begin /tmp/calls || fail "the first run sent nothing"
PATH=/tmp/bin:$PATH reload_config & r2=$!
wait $r1 $r2
expect_eq "$(sed 's/begin .*"package": *"\([^"]*\)".*/begin \1/' /tmp/calls | tr '\n' '|')" "begin dropbear|end|begin network|end|" "serialised runs"
EOF
