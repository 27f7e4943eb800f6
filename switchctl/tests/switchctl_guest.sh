#!/bin/sh
# Inside a guest with the staged firmware tree: switchctl over the "switch" family of the simulated switch.
set -u
root=$QV_ROOT
# Without the family: nothing listed, status 0; no switch to connect to.
[ -z "$(/usr/sbin/chroot "$root" /sbin/switchctl list)" ] || { echo "FAIL: list without the family" >&2; exit 1; }
/usr/sbin/chroot "$root" /sbin/switchctl dev switch0 show 2>/dev/null && { echo "FAIL: show without the family" >&2; exit 1; }
/bin/busybox insmod "$QV_SWSIM" || { echo "FAIL: cannot load $QV_SWSIM" >&2; exit 1; }
fails=0
fail() { echo "FAIL: $*" >&2; fails=$((fails + 1)); }
sc() { /usr/sbin/chroot "$root" /sbin/switchctl "$@"; }
out=/tmp/sc.out
err=/tmp/sc.err

# expect STATUS STDERR-TEXT -- ARGS...: the status, and a line of stderr holding the text.
expect() {
	want=$1 text=$2
	shift 3
	sc "$@" >$out 2>$err
	rc=$?
	[ "$rc" = "$want" ] || fail "switchctl $*: status $rc, not $want ($(cat $err))"
	[ -z "$text" ] || grep -qF -- "$text" $err || fail "switchctl $*: no '$text' in: $(cat $err)"
}
# golden ARGS... <<EOF: the exact standard output.
golden() {
	sc "$@" >$out 2>$err || fail "switchctl $*: status $?"
	cat > /tmp/sc.want
	cmp -s /tmp/sc.want $out || { fail "switchctl $*: output differs"; diff /tmp/sc.want $out >&2; }
}

usage="switchctl dev <dev> [port <port>|vlan <vlan>] (help|set <key> <value>|get <key>|load <config>|show)"

# Usage, connection and attribute errors.
while IFS='|' read -r st text args; do
	eval "expect \"\$st\" \"\$text\" -- $args"
	if [ "$st" = 1 ] && [ -z "$text" ]; then
		grep -qxF "$usage" $out || fail "switchctl $args: no usage text"
	fi
done <<'CASES'
1||
1||show
1||dev switch0
1||dev switch0 port
1||list extra
1||xdev switch0 show
1||dev switch0 bogus
1||dev switch0 port 1 vlan 2 show
1||dev switch0 port 1 load network
1||dev switch0 show show
1||dev switch0 help 1
1||dev switch0 set enable_vlan
1|Failed to connect to the switch. Use the "list" command|dev switch9 show
255|Unknown attribute "nosuch"|dev switch0 get nosuch
255|Unknown attribute "vid"|dev switch0 set vid 3
255|Failed to set attribute|dev switch0 vlan 1 set ports '1 2x'
255|Failed to set attribute|dev switch0 set enable_vlan abc
255|Failed to set attribute|dev switch0 port 1 set pvid 1x
249|Failed to set attribute: Invalid input data or parameter|dev switch0 vlan 1 set vid 5000
249|Failed to get attribute: Invalid input data or parameter|dev switch0 port 9 get pvid
255|Failed to load config file: |dev switch0 load /nonexistent/network
CASES

golden list <<'X'
Found: switch0 - mt7530
X
golden dev switch0 help <<'X'
switch0: mt7530(mt7530), ports: 7 (cpu @ 6), vlans: 16
     --switch
	Attribute 1 (int): enable_vlan (Enable VLAN mode)
	Attribute 2 (string): mib (Get switch counters)
	Attribute 3 (none): apply (Activate changes in the hardware)
	Attribute 4 (none): reset (Reset the switch)
     --vlan
	Attribute 1 (int): vid (VLAN ID (0-4094))
	Attribute 2 (ports): ports (VLAN port mapping)
     --port
	Attribute 1 (int): pvid (Primary VLAN ID)
	Attribute 2 (unknown): link (Get port link information)
	Attribute 3 (string): mib (Get port counters)
X

# The preinit sequence, addressed by alias.
expect 0 "" -- dev mt7530 set reset
expect 0 "" -- dev mt7530 set enable_vlan 1
expect 0 "" -- dev mt7530 vlan 1 set ports "0 1 2 3 6t"
expect 0 "" -- dev mt7530 vlan 2 set ports "4 6t"
expect 0 "" -- dev mt7530 port 4 set pvid 2
expect 0 "" -- dev mt7530 set apply
golden dev switch0 get mib <<'X'
applied 1 vlan 1
X
# `set reset 0` sends nothing: the VLAN stays.
expect 0 "" -- dev mt7530 set reset 0
golden dev switch0 vlan 1 get ports <<'X'
0 1 2 3 6t 
X
golden dev switch0 port 1 get link <<'X'
port:1 link:up speed:1000baseT full-duplex txflow rxflow auto
X
golden dev switch0 port 2 get link <<'X'
port:2 link:up speed:100baseT half-duplex 
X
expect 0 "Unsupported option fast" -- dev switch0 port 2 set link "duplex full fast speed 1000"
golden dev switch0 port 2 get link <<'X'
port:2 link:up speed:1000baseT full-duplex 
X
expect 246 "Failed to set attribute: Operation not supported" -- dev switch0 set mib anything
golden dev switch0 show <<'X'
Global attributes:
	enable_vlan: 1
	mib: applied 1 vlan 1
Port 0:
	pvid: 0
	link: port:0 link:down
	mib: port 0 tx 0 rx 0
Port 1:
	pvid: 0
	link: port:1 link:up speed:1000baseT full-duplex txflow rxflow auto
	mib: port 1 tx 0 rx 0
Port 2:
	pvid: 0
	link: port:2 link:up speed:1000baseT full-duplex 
	mib: port 2 tx 0 rx 0
Port 3:
	pvid: 0
	link: port:3 link:up speed:1000baseT full-duplex eee100 eee1000 auto
	mib: port 3 tx 0 rx 0
Port 4:
	pvid: 2
	link: port:4 link:up speed:10baseT full-duplex 
	mib: port 4 tx 0 rx 0
Port 5:
	pvid: 0
	link: port:5 link:down
	mib: port 5 tx 0 rx 0
Port 6:
	pvid: 0
	link: port:6 link:up speed:1000baseT full-duplex 
	mib: port 6 tx 0 rx 0
VLAN 1:
	vid: 1
	ports: 0 1 2 3 6t 
VLAN 2:
	vid: 2
	ports: 4 6t 
X
# An empty VLAN shows only when selected.
golden dev switch0 vlan 7 show <<'X'
VLAN 7:
	vid: 7
	ports: 
X
golden dev switch0 port 4 show <<'X'
Port 4:
	pvid: 2
	link: port:4 link:up speed:10baseT full-duplex 
	mib: port 4 tx 0 rx 0
X
golden dev switch0 portmap <<'X'
switch0 - mt7530
port0:	lan.1
port1:	lan.2
port2:	lan.3
port3:	lan.4
port4:	wan.1
port5:	disabled
port6:	cpu
X
for seg in "cpu|6 " "disabled|5 6 " "lan|0 1 2 3 " "wan|4 "; do
	sc dev switch0 portmap "${seg%%|*}" > $out
	[ "$(cat $out; echo .)" = "${seg#*|}." ] || fail "portmap ${seg%%|*}: '$(cat $out)'"
done

# Loading the configuration: the section named by its name or by `name`,
# reset and VLAN mode first, VLAN and port sections by number.
mkdir -p "$root/etc/config"
cat > "$root/etc/config/network" <<'X'
config switch 'sw'
	option name 'switch1'
	option enable_vlan '0'

config switch 'switch0'
	option name 'other'
	option unknown 'x'

config switch_vlan
	option device 'switch0'
	option vlan '0x3'
	option ports '1 2 6t'
	option vid '10'

config switch_vlan
	option device 'switch0'
	option vlan '4a'
	option ports '3 6t'

config switch_vlan
	option device 'mt7530'
	option vlan '010'
	option ports '4 6t'

config switch_port
	option device 'switch0'
	option port '2'
	option pvid '3'
X
expect 0 "" -- dev switch0 load network
golden dev switch0 show <<'X'
Global attributes:
	enable_vlan: 1
	mib: applied 2 vlan 1
Port 0:
	pvid: 0
	link: port:0 link:down
	mib: port 0 tx 0 rx 0
Port 1:
	pvid: 0
	link: port:1 link:up speed:1000baseT full-duplex txflow rxflow auto
	mib: port 1 tx 0 rx 0
Port 2:
	pvid: 3
	link: port:2 link:up speed:100baseT half-duplex 
	mib: port 2 tx 0 rx 0
Port 3:
	pvid: 0
	link: port:3 link:up speed:1000baseT full-duplex eee100 eee1000 auto
	mib: port 3 tx 0 rx 0
Port 4:
	pvid: 0
	link: port:4 link:up speed:10baseT full-duplex 
	mib: port 4 tx 0 rx 0
Port 5:
	pvid: 0
	link: port:5 link:down
	mib: port 5 tx 0 rx 0
Port 6:
	pvid: 0
	link: port:6 link:up speed:1000baseT full-duplex 
	mib: port 6 tx 0 rx 0
VLAN 3:
	vid: 10
	ports: 1 2 6t 
VLAN 8:
	vid: 8
	ports: 4 6t 
X

# enable_vlan from the section replaces the default; no section: status 255.
printf "config switch\n\toption name 'mt7530'\n\toption enable_vlan '0'\n" > "$root/tmp/net0"
expect 0 "" -- dev switch0 load /tmp/net0
golden dev switch0 get enable_vlan <<'X'
0
X
printf "config switch 'other'\n" > "$root/tmp/net1"
expect 255 "Failed to apply configuration for switch 'switch0'" -- dev switch0 load /tmp/net1

# A write that fails is reported and fails the load; the rest still goes in.
cat > "$root/tmp/net2" <<'X'
config switch 'switch0'

config switch_vlan
	option device 'switch0'
	option vlan '1'
	option vid '5000'

config switch_vlan
	option device 'switch0'
	option vlan '2'
	option ports '9'

config switch_port
	option device 'switch0'
	option port '1'
	option pvid 'one'

config switch_vlan
	option device 'switch0'
	option vlan '5'
	option ports '0 6t'
X
expect 255 "Failed to apply configuration for switch 'switch0'" -- dev switch0 load /tmp/net2
for t in "vlan 1 attribute vid to '5000'" "vlan 2 attribute ports to '9'" "port 1 attribute pvid to 'one'"; do
	grep -qF "$t" $err || fail "load: no report of $t in: $(cat $err)"
done
golden dev switch0 vlan 5 get ports <<'X'
0 6t 
X
golden dev switch0 get mib <<'X'
applied 4 vlan 1
X

# The network script's entry: brings the switch's device up and loads.
cat > "$root/etc/config/network" <<'X'
config switch
	option name 'switch0'
	option enable_vlan '0'
X
/usr/sbin/chroot "$root" /bin/sh -c '. /lib/functions.sh; . /lib/network/switch.sh; setup_switch' >$out 2>$err ||
	fail "setup_switch: status $? ($(cat $err))"
golden dev switch0 get enable_vlan <<'X'
0
X

[ "$fails" = 0 ] || exit 1
echo "switchctl: ok"
