#!/bin/sh
# hotplug-call: order, environment and isolation of the class scripts; hostile classes and variables.
. "$QV_SRC/svcd/systest/common.sh"
sandbox_run <<'EOF2'
set +u
d=/etc/hotplug.d/demo
mkdir -p $d "$d/15-dir"
# Each script records its name and what the dispatcher gave it.
for s in 10-first 20-exits "30-with space" 100-before-20 05-zero; do
	printf 'echo "%s $HOTPLUG_TYPE|$DEVICENAME|$PATH|$USER|$LOGNAME|$ACTION|$(type config_load >/dev/null 2>&1 && echo lib)" >>/tmp/rec\n' "$s" >"$d/$s"
done
echo 'exit 1' >>"$d/20-exits"
echo 'inner=1' >>"$d/05-zero"
echo 'exit 3' >>"$d/30-with space"

env -i ACTION=add DEVPATH=/devices/virtual/net/qv0 PATH=/nowhere USER=x /sbin/hotplug-call demo
expect_eq "$?" 3 "status of the last script"
want='05-zero demo|qv0|/usr/sbin:/usr/bin:/sbin:/bin|root|root|add|lib
10-first demo|qv0|/usr/sbin:/usr/bin:/sbin:/bin|root|root|add|lib
100-before-20 demo|qv0|/usr/sbin:/usr/bin:/sbin:/bin|root|root|add|lib
20-exits demo|qv0|/usr/sbin:/usr/bin:/sbin:/bin|root|root|add|lib
30-with space demo|qv0|/usr/sbin:/usr/bin:/sbin:/bin|root|root|add|lib'
expect_eq "$(cat /tmp/rec)" "$want" "scripts in ls order, each with the event"

# Without DEVPATH, DEVICENAME is empty; a variable set by one script stays in its subshell.
rm /tmp/rec
echo 'echo "inner=$inner" >>/tmp/rec' >"$d/06-sees"
env -i ACTION=change /sbin/hotplug-call demo
expect_eq "$(sed -n 1p /tmp/rec)" "05-zero demo||/usr/sbin:/usr/bin:/sbin:/bin|root|root|change|lib" "no DEVPATH"
expect_eq "$(sed -n 2p /tmp/rec)" "inner=" "scripts share no variables"
rm "$d/06-sees"

# Event values are data: nothing in them runs.
rm /tmp/rec
ACTION='$(touch /tmp/pwned)' DEVPATH='/devices/`touch pwned2`;x' /sbin/hotplug-call demo
[ -e /tmp/pwned ] || [ -e /pwned2 ] && fail "an event value ran as code"
expect_eq "$(sed -n 1p /tmp/rec)" '05-zero demo|`touch pwned2`;x|/usr/sbin:/usr/bin:/sbin:/bin|root|root|$(touch /tmp/pwned)|lib' "values kept as text"

# Classes that name no directory below /etc/hotplug.d run nothing.
rm /tmp/rec
mkdir -p /etc/outside /etc/hotplug.d/demo/sub
echo 'echo escaped >>/tmp/rec' >/etc/outside/00-x
cp /etc/outside/00-x /etc/hotplug.d/demo/sub/00-x
for class in ../outside demo/sub .. . /etc/outside; do
	err=$(/sbin/hotplug-call "$class" 2>&1)
	expect_eq "$?" 1 "status for class '$class'"
	expect_eq "$err" "hotplug-call: invalid class '$class'" "message for class '$class'"
done
/sbin/hotplug-call "" || fail "empty class"
/sbin/hotplug-call nosuch || fail "class without directory"
[ -e /tmp/rec ] && fail "a script ran: $(cat /tmp/rec)"

# The time daemon's hook hands its event word on as ACTION of class ntp.
mkdir -p /etc/hotplug.d/ntp
echo 'echo "$HOTPLUG_TYPE $ACTION $stratum" >>/tmp/ntp' >/etc/hotplug.d/ntp/50-rec
stratum=3 /usr/sbin/ntpd-hotplug stratum || fail "ntpd-hotplug"
expect_eq "$(cat /tmp/ntp)" "ntp stratum 3" "ntpd-hotplug event"
EOF2
