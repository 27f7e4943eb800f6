#!/bin/sh
# Package installation steps: offline on a temporary root, then on the running system.
. "$QV_SRC/svcd/systest/common.sh"
sandbox_run <<'EOF'
set +u
. /lib/functions.sh
info=/usr/lib/pkgmgr/info

# An init script that logs its actions and, like some do, reads standard input.
mkscript() {
	mkdir -p "$1/etc/init.d"
	cat >"$1/etc/init.d/$2" <<S
#!/bin/sh /etc/rc.common
START=50
start() { echo "$2 start" >>/tmp/actions; cat >/dev/null; }
stop() { echo "$2 stop" >>/tmp/actions; }
S
	chmod 755 "$1/etc/init.d/$2"
}

# Offline: a root of its own, rc.common links made inside it, nothing run.
r=/tmp/r
mkdir -p $r/etc $r$info $r/rootfs-overlay/etc/extra
cp -a /lib $r/lib
cp /etc/rc.common $r/etc/
printf 'root:x:0:0:root:/root:/bin/ash\nsvc:x:1000:1000::/:/bin/false\n' >$r/etc/passwd
printf 'root:x:0:\nshared:x:65536:svc\n' >$r/etc/group
echo hello >$r/rootfs-overlay/etc/extra/file
mkscript $r one
mkscript $r two
printf '/etc/init.d/one\n/usr/bin/x\n/etc/init.d/two\n' >$r$info/foo.list
printf 'Package: foo\nRequire-User: daemon=1234:daemon=2345 svc:shared other:shared ab:wheel=10 bad:na:me evil=1:x=2:y\n' >$r$info/foo.control
echo 'echo postinst >>/tmp/offline; exit 4' >$r$info/foo.postinst-pkg
(
	export PKG_INSTROOT=$r
	default_postinst $r$info/foo.postinst
	echo "rc=$?" >>/tmp/offline
) 2>/tmp/offline.err
expect_eq "$(cat /tmp/offline)" "postinst${N}rc=4" "offline postinst script and status"
[ -e $r/etc/rc.d/S50one ] && [ -e $r/etc/rc.d/S50two ] || fail "offline enable: $(ls $r/etc/rc.d)"
[ -e /tmp/actions ] && fail "offline install ran a script: $(cat /tmp/actions)"
expect_eq "$(cat $r/etc/extra/file)" hello "rootfs-overlay copied"
[ -d $r/rootfs-overlay ] && fail "rootfs-overlay left behind"
expect_eq "$(cat $r/etc/group)" "root:x:0:
shared:x:65536:svc,other
daemon:x:2345:daemon
wheel:x:10:ab" "offline groups"
expect_eq "$(cat $r/etc/passwd)" "root:x:0:0:root:/root:/bin/ash
svc:x:1000:1000::/:/bin/false
daemon:x:1234:2345:daemon:/var/run/daemon:/bin/false
other:x:65536:65536:other:/var/run/other:/bin/false
ab:x:65537:10:ab:/var/run/ab:/bin/false" "offline users"
expect_eq "$(cat $r/etc/shadow)" "daemon:x:0:0:99999:7:::
other:x:0:0:99999:7:::
ab:x:0:0:99999:7:::" "offline shadow"
expect_eq "$(stat -c %a $r/etc/shadow)" 600 "new shadow file mode"
grep -q 'na:me\|evil\|^x:\|^y:' $r/etc/passwd $r/etc/group && fail "a malformed entry was added"

(
	export PKG_INSTROOT=$r
	echo 'exit 3' >$r$info/foo.prerm-pkg
	default_prerm $r$info/foo.prerm
	echo "rc=$?" >/tmp/offline
)
expect_eq "$(cat /tmp/offline)" rc=3 "offline prerm status"
[ -e $r/etc/rc.d/S50one ] || [ -e $r/etc/rc.d/S50two ] && fail "offline disable"

# The helpers one by one: user_add defaults, membership kept whole, missing files.
(
	export PKG_INSTROOT=$r
	user_add u1 "" "" "" "" "" || fail "user_add with defaults"
	expect_eq "$(grep '^u1:' $r/etc/passwd)" "u1:x:65538:65538:u1:/var/run/u1:/bin/false" "user_add defaults"
	user_add u2 5000 100 "Some One" /home/u2 /bin/ash
	expect_eq "$(grep '^u2:' $r/etc/passwd)" "u2:x:5000:100:Some One:/home/u2:/bin/ash" "user_add fields"
	user_add u3 5001 5001 "a:b" 2>/dev/null && fail "user_add of a description with a colon"
	user_exists u2 || fail "user_exists"
	user_exists u && fail "user_exists of a prefix"
	group_add abc 3000
	group_add_user abc ab
	group_add_user abc ab
	group_add_user abc abcd
	expect_eq "$(grep '^abc:' $r/etc/group)" "abc:x:3000:ab,abcd" "group_add_user"
	group_add_user nosuch ab && fail "group_add_user of a missing group"
	expect_eq "$(group_add_next abc)" 3000 "group_add_next of an existing group"
	expect_eq "$(group_add_next fresh)" 65537 "group_add_next"
	group_exists fresh || fail "group_exists"
	mv $r/etc/passwd $r/etc/passwd.x
	user_add u4 2>/dev/null && fail "user_add without /etc/passwd"
	mv $r/etc/group $r/etc/group.x
	group_add g4 4000 && fail "group_add without /etc/group"
	mv $r/etc/passwd.x $r/etc/passwd
	mv $r/etc/group.x $r/etc/group
) || exit 1
[ -z "$(ls $r/etc/*.new.* 2>/dev/null)" ] || fail "temporary files left"

# On the running system: scripts are enabled and started, one-time scripts run
# from their own directory and are deleted when they succeed.
mkscript "" bar
mkscript "" baz
mkdir -p /etc/qconf-defaults /etc/config $info
touch /etc/config/system
cat >/etc/qconf-defaults/50-bar <<'D'
[ "$PWD" = /etc/qconf-defaults ] || exit 1
qconf set system.bar=thing && qconf set system.bar.done=1
D
echo 'exit 1' >/etc/qconf-defaults/51-bar
printf '/etc/init.d/bar\n/etc/qconf-defaults/50-bar\n/etc/qconf-defaults/51-bar\n/etc/init.d/baz\n' >$info/bar.list
printf 'Package: bar\nRequire-User: bar:bar\n' >$info/bar.control
touch /tmp/tavi-indexcache
default_postinst $info/bar.postinst || fail "default_postinst"
expect_eq "$(cat /tmp/actions)" "bar start${N}baz start" "running-system postinst"
[ -e /etc/rc.d/S50bar ] && [ -e /etc/rc.d/S50baz ] || fail "running-system enable"
[ -e /etc/qconf-defaults/50-bar ] && fail "successful one-time script kept"
[ -e /etc/qconf-defaults/51-bar ] || fail "failed one-time script deleted"
expect_eq "$(qconf get system.bar.done)" 1 "one-time script committed"
[ -e /tmp/tavi-indexcache ] && fail "menu cache kept"
expect_eq "$(grep '^bar:' /etc/group | cut -d: -f4)" bar "running-system group member"

: >/tmp/actions
PKG_UPGRADE=1 default_prerm $info/bar.prerm
[ -e /etc/rc.d/S50bar ] || fail "upgrade disabled the script"
default_prerm $info/bar.prerm
expect_eq "$(cat /tmp/actions)" "bar stop${N}baz stop${N}bar stop${N}baz stop" "prerm stops"
[ -e /etc/rc.d/S50bar ] && fail "prerm left the script enabled"

# Additions wait for the lock files another process holds...
flock /var/lock/passwd sh -c 'touch /tmp/held; sleep 1; touch /tmp/released' &
wait_until 5 test -e /tmp/held || fail "lock holder"
user_add late
[ -e /tmp/released ] || fail "user_add did not wait for /var/lock/passwd"
flock /var/lock/group sh -c 'touch /tmp/gheld; sleep 1; touch /tmp/greleased' &
wait_until 5 test -e /tmp/gheld || fail "lock holder"
group_add lateg 4100
[ -e /tmp/greleased ] || fail "group_add did not wait for /var/lock/group"

# ... and concurrent ones never hand out one id twice.
for g in a b c d e f; do group_add_next "par$g" >/tmp/gid.$g & done
wait
expect_eq "$(cat /tmp/gid.* | sort -u | wc -l)" 6 "distinct gids"
expect_eq "$(grep -c '^par' /etc/group)" 6 "every concurrent group added"
EOF
