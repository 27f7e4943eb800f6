#!/bin/sh
# The shutdown scripts: SSH sessions closed, file systems unmounted; and the seed saved once.
. "$QV_SRC/svcd/systest/common.sh"
sandbox_run <<'IN'
start_syslog
start_all

# A stand-in server by the server's path (a script, so its process is named
# for it: a copy of the multi-call binary would not run): the shutdown ends it.
mkdir -p /usr/sbin
printf '#!/bin/sh\nwhile :; do sleep 1; done\n' >/usr/sbin/dropbear
chmod 755 /usr/sbin/dropbear
/usr/sbin/dropbear &
wait_until 30 pidof dropbear || fail "the stand-in server did not start"
/etc/init.d/dropbear shutdown
wait_until 5 sh -c '! pidof dropbear' || fail "dropbear left running"

# The seed: a getrandom stand-in, a configured second seed.
printf '#!/bin/sh\nhead -c "$1" /dev/urandom\n' >/usr/bin/getrandom && chmod 755 /usr/bin/getrandom
mkdir -p /etc/config
printf "config system\n\toption urandom_seed '/tmp/extra.seed'\n" >/etc/config/system
expect_eq "$(/sbin/urandom_seed)" "Seed saved (/tmp/extra.seed)
Seed saved (/etc/urandom.seed)" "seeds saved"
expect_eq "$(stat -c '%s %a %U' /etc/urandom.seed)" "512 600 root" "seed file"
expect_eq "$(/sbin/urandom_seed)" "Seed saved (/tmp/extra.seed)" "existing seed kept"
rm /usr/bin/getrandom /etc/urandom.seed
expect_eq "$(/sbin/urandom_seed 2>&1 >/dev/null | tail -n 1)" "An error occured" "no random source"
[ -e /tmp/extra.seed.tmp ] && fail "a partial seed left"

# umount in a namespace of its own, holding only mounts of this sandbox:
# those bound from the host are detached first, so that nothing of the
# host is remounted read-only.
unshare -m --propagation private sh -c '
	awk "{ print \$5 }" /proc/self/mountinfo | sort -r | while read -r m; do
		case $m in / | /proc | /sys | /dev | /dev/pts | /tmp) ;; *) umount -l "$m" ;; esac
	done
	mkdir -p /mnt/a && mount -t tmpfs t /mnt/a || exit 2
	/etc/init.d/umount stop
	grep -q " /mnt/a " /proc/mounts && exit 1
	/etc/init.d/umount restart
	exit 0
' >/dev/null 2>&1
expect_eq $? 0 "unmounted"
IN
