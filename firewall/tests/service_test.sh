#!/bin/sh
# The init script under the real service manager, and the interface hook:
# it reloads the firewall for a zone's interface coming up or changing its
# addresses, never for other events, other interfaces or a disabled service.
. "$QV_SRC/firewall/tests/common.sh"
sandbox_run <<'T'
syslogd -n -O /tmp/messages &
wait_until 5 test -S /dev/log || check syslog up down
/sbin/hubd &
HUBD=$!
wait_until 5 test -S /var/run/hub.sock || check hubd up down
/sbin/svcd -S >/tmp/svcd.log 2>&1 &
wait_until 5 hub call service list || check svcd up down
bus "$ROUTER_DUMP" -

# The firewall's own events, one per zone device that came from a network.
mkdir -p /etc/hotplug.d/firewall
printf 'echo "$ACTION $ZONE $INTERFACE $DEVICE" >> /tmp/fw-events\n' > /etc/hotplug.d/firewall/50-log

check enabled 0 "$(/etc/init.d/firewall enabled; echo $?)"
out=$(/etc/init.d/firewall boot 2>&1); rc=$?
check boot "0:" "$rc:$out"
has boot-rules "$(save4)" '-A INPUT -i eth1 -m comment --comment "!fwc" -j zone_wan_input'
wait_until 5 test "$(wc -l < /tmp/fw-events)" = 3 || check events 3 "$(cat /tmp/fw-events)"
check add-events "add lan lan br-lan
add wan wan eth1
add wan wan6 eth1" "$(sort /tmp/fw-events)"
svc=$(hub call service list '{"name":"firewall","verbose":true}')
case "$svc" in *'"firewall"'*) ;; *) check registered firewall "$svc" ;; esac
case "$svc" in *'"config.change"'*) ;; *) check trigger config.change "$svc" ;; esac

# hook ENV...: the iface event through hotplug-call; prints "reload" when the
# run-state file was rewritten.
hook() {
	before=$(ls -i /var/run/fwc.state 2>/dev/null)
	env "$@" /sbin/hotplug-call iface
	[ "$before" = "$(ls -i /var/run/fwc.state 2>/dev/null)" ] && echo same || echo reload
}
check ifup "reload" "$(hook ACTION=ifup INTERFACE=wan DEVICE=eth1)"
wait_until 5 grep -q "Reloading firewall due to ifup of wan (eth1)" /tmp/messages || check log logged "$(cat /tmp/messages)"
check ifupdate-addresses "reload" "$(hook ACTION=ifupdate INTERFACE=wan6 DEVICE=eth1 IFUPDATE_ADDRESSES=1)"
check ifupdate-routes "same" "$(hook ACTION=ifupdate INTERFACE=wan DEVICE=eth1 IFUPDATE_ROUTES=1)"
check ifdown "same" "$(hook ACTION=ifdown INTERFACE=wan DEVICE=eth1)"
check other-iface "same" "$(hook ACTION=ifup INTERFACE=guest DEVICE=br-guest)"
lacks other-log "$(cat /tmp/messages)" "of guest"

/etc/init.d/firewall disable
check disabled "same" "$(hook ACTION=ifup INTERFACE=wan DEVICE=eth1)"
/etc/init.d/firewall enable

/etc/init.d/firewall reload >/dev/null 2>&1
check reload "0" "$?"
/etc/init.d/firewall restart >/dev/null 2>&1
check restart "0" "$?"
has restart-rules "$(save4)" '-A INPUT -i eth1 -m comment --comment "!fwc" -j zone_wan_input'
: > /tmp/fw-events
/etc/init.d/firewall stop >/dev/null 2>&1
lacks stop "$(save4)" '^-A'
wait_until 5 grep -q "remove wan wan6 eth1" /tmp/fw-events || check remove-events remove "$(cat /tmp/fw-events)"
T
