#!/bin/sh
# Includes: restore files fed to the family's restore tool (a file without
# family to both), scripts run through the shell with the path as a word of
# its own and the store's readers refused, reload runs only those marked.
. "$QV_SRC/firewall/tests/common.sh"
sandbox_run <<'T'
printf '*filter\n-A INPUT -p tcp --dport 7 -j DROP\nCOMMIT\n' > /etc/both.rules
printf '*filter\n-A INPUT -p tcp --dport 8 -j DROP\nCOMMIT\n' > /etc/v6.rules
mkdir -p "/etc/it's here"
printf 'echo ran >> /tmp/ran.$1\n' > /dev/null
printf 'echo start >> /tmp/script.log\n' > "/etc/it's here/\$(touch pwned).sh"
printf 'echo reload >> /tmp/reload.log\nconfig x\necho after >> /tmp/reload.log\n' > /etc/reload.sh
config "config defaults
	option input ACCEPT
	option output ACCEPT
	option forward ACCEPT
config include
	option type restore
	option path /etc/both.rules
config include
	option type restore
	option family ipv6
	option path /etc/v6.rules
config include
	option path \"/etc/it's here/\\\$(touch pwned).sh\"
config include
	option path /etc/reload.sh
	option reload 1
config include
	option path /etc/missing.sh"
out=$(fwc start 2>&1); rc=$?
check status 0 "$rc"
has warn "$out" "Warning: Section @include[0] does not specify a family, include will getloaded with both iptables-restore and ip6tables-restore!" \
	"   ! Skipping due to path error: No such file or directory" "   ! Failed with exit code 1"
has v4 "$(save4)" "-A INPUT -p tcp -m tcp --dport 7 -j DROP"
lacks v4-only "$(save4)" "dport 8 "
has v6 "$(save6)" "-A INPUT -p tcp -m tcp --dport 7 -j DROP" "-A INPUT -p tcp -m tcp --dport 8 -j DROP"
check script "start" "$(cat /tmp/script.log)"
check not-run no "$([ -e /pwned ] || [ -e pwned ] && echo yes || echo no)"
check refused "reload" "$(cat /tmp/reload.log)"
has refused-msg "$out" "You cannot use QCONF in firewall includes!"
fwc reload >/dev/null 2>&1
check reload-only-marked "start" "$(cat /tmp/script.log)"
check reload-ran "reload
reload" "$(cat /tmp/reload.log)"
T
