#!/bin/sh
# The shell wrappers under BusyBox ash in the staged root, with /sbin/qconf and /var/state.
set -e
scr=$(mktemp -d)
trap 'rm -rf "$scr"' EXIT

cp "$QV_SRC/qconf/tests/check.sh" "$scr/check.sh"
cat > "$scr/inner.sh" <<'INNER'
. /scratch/check.sh

# Just enough of the configuration readers that the export text calls.
package() { :; }
config() {
	CONFIG_NUM_SECTIONS=$((CONFIG_NUM_SECTIONS + 1))
	CONFIG_SECTION="${2:-cfg$CONFIG_NUM_SECTIONS}"
	CONFIG_SECTIONS="$CONFIG_SECTIONS $CONFIG_SECTION"
	config_cb "$@"
}
option() { local n="$1"; shift; eval "CONFIG_${CONFIG_SECTION}_$n=\"\$*\""; option_cb "$n" "$*"; }
list() { local n="$1"; shift; CONFIG_LIST_STATE="$CONFIG_LIST_STATE ${CONFIG_SECTION}_$n"; list_cb "$n" "$*"; }
trace=
config_cb() { trace="$trace|config $*"; }
option_cb() { trace="$trace|option $1=$2"; }
list_cb() { trace="$trace|list $1=$2"; }

. /lib/config/qconf.sh

mkdir -p /etc/config
cat > /etc/config/net <<'EOF'
config iface 'lan'
	option proto 'static'
	option note 'a $(touch /tmp/pwned) `id` "q" '\'' b'
config vlan
	list ports '1'
	list ports '2 6t'
EOF

qconf_load net; rc=$?
check load-status 0 "$rc"
check load-trace "|config iface lan|option proto=static|option note=a \$(touch /tmp/pwned) \`id\` \"q\" ' b|config vlan cfg010000|list ports=1|list ports=2 6t|config " \
	"$(echo "$trace" | sed 's/cfg01[0-9a-f]*/cfg010000/')"
check not-run no "$([ -e /tmp/pwned ] && echo yes || echo no)"
check sections " lan cfg010000" "$(echo "$CONFIG_SECTIONS" | sed 's/cfg01[0-9a-f]*/cfg010000/')"
CONFIG_APPEND=1 qconf_load net
check appended 4 "$CONFIG_NUM_SECTIONS"
qconf_load net
check reset 2 "$CONFIG_NUM_SECTIONS"
trace=
qconf_load nosuch; rc=$?
check load-missing "1:" "$rc:$trace"

check get "static" "$(qconf_get net lan proto)"
check get-whole "1 2 6t" "$(qconf_get 'net.@vlan[-1].ports')"
check get-anon "1 2 6t" "$(qconf_get net '@vlan[0]' ports)"
out=$(qconf_get net lan mtu 1500); rc=$?
check get-default "1:1500" "$rc:$out"
out=$(qconf_get net lan mtu 2>&1); rc=$?
check get-missing "1:" "$rc:$out"

qconf_set net lan mtu 1400
qconf_add net vlan
sec=$CONFIG_SECTION
qconf_set net "$sec" ports '3 6t'
qconf_add net iface guest
check add-named guest "$CONFIG_SECTION"
qconf_remove net lan proto
check staged "1400|3 6t|iface|" "$(qconf_get net lan mtu)|$(qconf_get net "$sec" ports)|$(qconf_get net guest)|$(qconf_get net lan proto)"
qconf_commit net
check committed "" "$(ls /tmp/.qconf)"
check in-file 1 "$(grep -c "option mtu '1400'" /etc/config/net)"

# Run-time values: under /var/state, merged by qconf_load, never in the file.
qconf_set_state net lan up 1
qconf_toggle_state net lan ifname eth0
qconf_toggle_state net lan ifname eth1
check state-file "set net.lan.up='1'
set net.lan.ifname='eth1'" "$(cat /var/state/net)"
qconf_load net
check state-merged "1 eth1" "$CONFIG_lan_up $CONFIG_lan_ifname"
check state-not-config "" "$(qconf_get net lan up)"
qconf_commit net
check state-not-committed 0 "$(grep -c "option up" /etc/config/net)"
qconf_revert_state net lan
check state-reverted "" "$(cat /var/state/net 2>/dev/null)"

# Another configuration directory.
mkdir -p /tmp/alt && printf "config a 'b'\n\toption c 'd'\n" > /tmp/alt/other
check confdir d "$(QCONF_CONFIG_DIR=/tmp/alt qconf_get other b c)"

[ "$fails" = 0 ] && echo "qconf wrappers: all passed"
exit "$fails"
INNER

"$QV_SANDBOX" -r "$QV_ROOT" -s "$scr" -- /bin/sh /scratch/inner.sh
