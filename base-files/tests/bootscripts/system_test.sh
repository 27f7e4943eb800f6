#!/bin/sh
# The system script: host name and time zone from the configuration, zone files, bad values; the validation rules it and its neighbours declare.
. "$QV_SRC/svcd/systest/common.sh"
sandbox_run <<'IN'
start_syslog
start_all
mkdir -p /etc/config /usr/share/zoneinfo/Europe
: >/usr/share/zoneinfo/Europe/Paris
conf() {
	printf "config system\n\toption hostname '%s'\n\toption timezone '%s'\n" "$1" "$2" >/etc/config/system
	[ -n "${3:-}" ] && printf "\toption zonename '%s'\n" "$3" >>/etc/config/system
	printf "config timeserver 'ntp'\n\toption enabled '1'\n" >>/etc/config/system
}

conf 'router-1' 'CET-1CEST,M3.5.0,M10.5.0/3' 'Europe/Nowhere'
/etc/init.d/system start || fail "start"
expect_eq "$(cat /proc/sys/kernel/hostname)" router-1 "host name"
expect_eq "$(cat /tmp/TZ)" 'CET-1CEST,M3.5.0,M10.5.0/3' "TZ with a missing zone file"

conf 'a;$(touch /tmp/ran)' 'UTC' 'Europe/Paris'
/etc/init.d/system reload || fail "reload"
expect_eq "$(cat /proc/sys/kernel/hostname)" 'a;$(touch /tmp/ran)' "host name as written"
[ -e /tmp/ran ] && fail "a host name was run"
expect_eq "$(readlink /tmp/localtime)" /usr/share/zoneinfo/Europe/Paris "localtime"
[ -e /tmp/TZ ] && fail "TZ kept beside a zone file"

ln -s /etc/passwd /usr/share/zoneinfo/Europe/evil
conf host UTC '../../../../etc/passwd'
rm -f /tmp/localtime
/etc/init.d/system start 2>/dev/null
[ -e /tmp/localtime ] && fail "a zone name left the zone directory"
expect_eq "$(cat /tmp/TZ)" UTC "TZ beside a refused zone name"

printf "config system\n\toption conloglevel 'loud'\n" >/etc/config/system
expect_eq "$(/etc/init.d/system start 2>/dev/null)" "validation failed" "bad console level"

# Rules as declared to the service manager.
conf host UTC
/etc/init.d/system start
/etc/init.d/log start
/etc/init.d/sysntpd start
list=$(hub call service list '{"verbose":true}')
for want in '"hostname": "string"' '"zonename": "string"' '"log_ip": "ipaddr"' \
	'"server": "list(host)"' '"use_dhcp": "bool"' '"/etc/init.d/system"'; do
	echo "$list" | grep -qF -- "$want" || fail "no $want in the service list"
done
IN
