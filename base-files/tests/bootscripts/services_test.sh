#!/bin/sh
# What the service scripts hand to the service manager: command lines, respawn, triggers, and the cases that start nothing.
. "$QV_SRC/svcd/systest/common.sh"
sandbox_run <<'IN'
start_syslog
start_all
mkdir -p /etc/config
desc() { hub call service list "{\"name\":\"$1\",\"verbose\":true}" | tr -d ' \t\n'; }
has() { desc "$1" | grep -qF -- "$2" || fail "$1: no $2 in $(desc "$1")"; }
hasnt() { desc "$1" | grep -qF -- "$2" && fail "$1: $2 in $(desc "$1")"; return 0; }

cat >/etc/config/dropbear <<'C'
config dropbear
	option PasswordAuth 'off'
	option RootLogin '0'
	option Port '2222'
	option RecvWindowSize '2000000'
	option keyfile '/etc/empty_key'
config dropbear
	option Interface 'lan'
C
: >/etc/empty_key
/etc/init.d/dropbear boot
has dropbear '"command":["/usr/sbin/dropbear","-F","-P","/var/run/dropbear.1.pid","-s","-w","-p","2222","-K","300","-T","3"]'
has dropbear '"respawn":'
has dropbear '"ssh_2222":{"service":"_ssh._tcp.local","port":2222,"txt":["daemon=dropbear"]}'
has dropbear '"interface","lan"'
has dropbear '"/etc/init.d/dropbear","reload"'
hasnt dropbear instance2
grep -qF "option 'keyfile', value '/etc/empty_key': file has zero length, skipping" /tmp/messages ||
	fail "no warning for a missing key file"
out=$(/etc/init.d/dropbear start 2>&1)
echo "$out" | grep -qF "interface lan has no physdev or physdev has no suitable ip" || fail "no physdev message: $out"
/etc/init.d/dropbear 2>&1 | grep -qF "killclients Kill dropbear processes except servers and yourself" ||
	fail "no killclients help"

# Host keys still being made (as the boot script does in the background):
# the server's script waits for them, so the server never starts without
# its keys and no key is replaced under it.
rm -f /etc/dropbear/dropbear_*_host_key /tmp/keys-made
(
	exec 9>/var/lock/dropbear-hostkeys.lock && flock 9 && : >/tmp/keys-held
	sleep 1
	. /lib/functions/dropbear-keys.sh && _hk_generate && : >/tmp/keys-made
) &
keys=$!
wait_until 5 test -e /tmp/keys-held || fail "no key run in progress"
/etc/init.d/dropbear start >/dev/null 2>&1
[ -e /tmp/keys-made ] || fail "the server's script went on before the host keys were made"
wait "$keys"
for kt in ecdsa rsa; do
	dropbearkey -y -f /etc/dropbear/dropbear_${kt}_host_key >/dev/null 2>&1 || fail "no $kt host key"
done

cat >/etc/config/system <<'C'
config system
	option cronloglevel '7'
config timeserver 'ntp'
	option enabled '1'
	option use_dhcp '0'
	option enable_server '0'
C
/etc/init.d/sysntpd start
hasnt sysntpd '"command"'
cat >>/etc/config/system <<'C'
	list server 'a.example.net'
	list server 'b.example.net'
	option enable_server '1'
C
/etc/init.d/sysntpd start
has sysntpd '"command":["/usr/sbin/ntpd","-n","-N","-l","-S","/usr/sbin/ntpd-hotplug","-p","a.example.net","-p","b.example.net"]'
hasnt sysntpd '"interface.*"'
sed -i "s/option use_dhcp '0'/option use_dhcp '1'/" /etc/config/system
/etc/init.d/sysntpd start
has sysntpd '["interface.*",[["run_script","/etc/init.d/sysntpd","reload"]],1000]'

/etc/init.d/cron start
hasnt cron '"command"'
mkdir -p /etc/crontabs && echo '* * * * * true' >/etc/crontabs/root
SVCD_DEBUG=1 /etc/init.d/cron start 2>&1 | tr -d ' \t\n' | grep -qF '"file":["/etc/crontabs/root"]' ||
	fail "the crontab is not a file of the instance"
has cron '"command":["/usr/sbin/crond","-f","-c","/etc/crontabs","-l","7"]'
expect_eq "$(readlink /var/spool/cron/crontabs)" /etc/crontabs "crontabs link"
sed -i "s/option cronloglevel '7'/option cronloglevel 'x'/" /etc/config/system
expect_eq "$(/etc/init.d/cron start 2>/dev/null)" "validation failed" "bad cron log level"

/etc/init.d/urandom_seed start
has urandom_seed '"urandom_seed":{'
has urandom_seed '"command":["/sbin/urandom_seed"]'
hasnt urandom_seed '"respawn"'
IN
