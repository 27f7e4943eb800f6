#!/bin/sh
# Sections that interfaces and services publish on the bus become rules,
# redirects and includes under generated names; an interface whose data
# names a zone joins it.
. "$QV_SRC/firewall/tests/common.sh"
sandbox_run <<'T'
bus '{"interface":[
 {"interface":"lan","proto":"static","l3_device":"br-lan","ipv4-address":[{"address":"192.168.1.1","mask":24}],"data":{}},
 {"interface":"wan","proto":"dhcp","l3_device":"eth1","ipv4-address":[{"address":"203.0.113.7","mask":24}],
  "data":{"firewall":[{"type":"rule","proto":"udp","dest_port":"500","target":"ACCEPT","src":"wan","family":"ipv4"},
                      {"type":"rule","proto":"tcp","dest_port":99999,"target":"ACCEPT","src":"wan"}]}},
 {"interface":"guest","proto":"static","l3_device":"br-guest","data":{"zone":"guest"}}]}' \
'{"svc":{"firewall":[{"type":"include","path":"/tmp/ignored"}],
  "main":{"firewall":[{"type":"redirect","src":"wan","proto":"tcp","src_dport":8022,"dest_ip":"192.168.1.5","dest_port":22,"reflection":"0"},
                      {"type":"restore","path":"/tmp/extra.rules","family":"ipv4"}]}}}'
printf '*filter\n-A INPUT -s 10.7.7.7/32 -j DROP\nCOMMIT\n' > /tmp/extra.rules
config "$(cat /etc/config/firewall)
config zone
	option name guest
	option input REJECT
	option output ACCEPT
	option forward REJECT"
out=$(fwc start 2>&1); rc=$?
check status 0 "$rc"
s=$(save4)
has rules "$s" \
	'-A zone_wan_input -i eth1 -p udp -m udp --dport 500 -m comment --comment "!fwc: hub:wan[dhcp] rule 0" -j ACCEPT' \
	'-A zone_wan_prerouting -p tcp -m tcp --dport 8022 -m comment --comment "!fwc: hub:svc[main] redirect 0" -j DNAT --to-destination 192.168.1.5:22' \
	'-A INPUT -i br-guest -m comment --comment "!fwc" -j zone_guest_input' \
	'-A INPUT -s 10.7.7.7/32 -j DROP'
has messages "$out" \
	"hub:wan[dhcp] rule 1: 'dest_port' has invalid value '99999'" \
	"Warning: hub rule (hub:wan[dhcp] rule 1) skipped due to invalid options" \
	"Warning: hub redirect (hub:svc[main] redirect 0) does not specify a destination, assuming 'lan'" \
	" * Loading include '/tmp/extra.rules'"
lacks ignored "$out" /tmp/ignored
out=$(fwc network guest); rc=$?
check guest-network "guest:0" "$out:$rc"

# Without the bus the zones keep their configuration and lose the devices.
kill "$STUB"
out=$(fwc reload 2>&1); rc=$?
check no-bus-status 0 "$rc"
has no-bus "$out" "Warning: Failed to connect to hub"
lacks no-bus-devices "$(save4)" 'br-guest'
lacks no-bus-rules "$(save4)" 'hub:'
T
