#!/bin/sh
# The login environment: banners, warnings, PATH and HOME, aliases and the service function.
. "$QV_SRC/svcd/systest/common.sh"
sandbox_run <<'EOF'
set +u
echo BANNER >/etc/banner
echo SAFE >/etc/banner.failsafe
mkdir -p /etc/profile.d /etc/init.d
echo 'PROFILE_D=1' >/etc/profile.d/x.sh
printf '#!/bin/sh\necho "svc:$*"\n' >/etc/init.d/svc
chmod 755 /etc/init.d/svc

# Normal login as root without a password (the staged root's shadow).
out=$(env -i USER=root TERM=xterm sh -c '. /etc/profile; echo "PATH=$PATH HOME=$HOME D=$PROFILE_D F=$FAILSAFE"; echo "PS1=$PS1"; alias ll; service svc a b; echo rc=$?; service nosuch; echo rc=$?')
expect_eq "$(echo "$out" | sed -n 1p)" BANNER "banner"
expect_eq "$(echo "$out" | sed -n 2,6p)" '=== WARNING! =====================================
There is no root password defined on this device!
Use the "passwd" command to set up a new password
in order to prevent unauthorized SSH logins.
--------------------------------------------------' "password warning"
expect_eq "$(echo "$out" | sed -n 7p)" "PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root D=1 F=" "environment"
expect_eq "$(echo "$out" | sed -n 8p)" 'PS1=\[\e]0;\u@\h: \w\a\]\u@\h:\w\$ ' "xterm prompt"
echo "$out" | grep -q "ll='ls -alF --color=auto'" || fail "ll alias: $out"
echo "$out" | grep -qx 'svc:a b' || fail "service runs the script: $out"
echo "$out" | grep -qx 'service "nosuch" not found, the following services are available:' || fail "service message: $out"
echo "$out" | grep -qx 'svc' || fail "service lists /etc/init.d: $out"
expect_eq "$(echo "$out" | grep -c '^rc=')" 2 "service status lines"
echo "$out" | grep -qx 'rc=1' || fail "service status of a missing script"

# Another user's HOME, a plain terminal, a password set: no warning.
sed -i 's/^root::/root:$1$abc$def:/' /etc/shadow
out=$(env -i USER=nobody TERM=vt102 sh -c '. /etc/profile; echo "HOME=$HOME"; echo "PS1=$PS1"')
expect_eq "$out" 'BANNER
HOME=/var
PS1=\u@\h:\w\$ ' "nobody's login"

# Failsafe: both banners, no profile.d, no warning even without a password.
sed -i 's/^root:[^:]*:/root::/' /etc/shadow
touch /tmp/.failsafe
out=$(env -i sh -c '. /etc/profile; echo "F=$FAILSAFE D=$PROFILE_D"')
expect_eq "$out" 'BANNER
SAFE
F=1 D=' "failsafe login"
rm /tmp/.failsafe

# A root overlay mounted read-only.
mkdir -p /tmp/fp
echo 'overlayfs:/overlay / overlay ro,noatime 0 0' >/tmp/fp/mounts
mount -o bind /tmp/fp /proc
out=$(env -i sh -c '. /etc/profile' | sed -n 2,3p)
umount /proc
expect_eq "$out" 'Your JFFS2-partition seems full and overlayfs is mounted read-only.
Please try to remove files from /overlay/upper/... and reboot!' "read-only overlay"
EOF
