#!/bin/sh
# The static files of the staged root: accounts resolve, variable data lives in RAM, the release files source, secrets are private.
. "$QV_SRC/svcd/systest/common.sh"
sandbox_run <<'IN'
set +u
expect_eq "$(id -u dnsmasq):$(id -g dnsmasq)" 453:453 "dnsmasq ids"
expect_eq "$(id -u network):$(id -g network)" 101:101 "network ids"
expect_eq "$(grep -c . /etc/shadow)" "$(grep -c . /etc/passwd)" "a shadow line per account"
expect_eq "$(grep '^root:' /etc/shadow | cut -d: -f2)" "" "root has no password yet"
for f in /etc/shadow /etc/ppp/chap-secrets /etc/dropbear/dropbear_rsa_host_key; do
	expect_eq "$(stat -c %a "$f")" 600 "mode of $f"
done
mkdir -p /var/run/x
expect_eq "$(readlink -f /var/run/x)" /tmp/run/x "/var/run lives in /tmp"
for l in TZ:/tmp/TZ localtime:/tmp/localtime mtab:/proc/mounts resolv.conf:/tmp/resolv.conf os-release:../usr/lib/os-release ppp/resolv.conf:/tmp/resolv.conf.ppp; do
	expect_eq "$(readlink "/etc/${l%%:*}")" "${l#*:}" "link /etc/${l%%:*}"
done
(. /etc/quorvel_release && [ "$DISTRIB_ID" = Quorvel ] && [ "$DISTRIB_TARGET" = rezuvi/mt7621 ] && [ -n "$DISTRIB_REVISION" ]) || fail "quorvel_release"
(. /etc/os-release && [ "$ID" = quorvel ] && [ "$QUORVEL_DEVICE_PRODUCT" = Generic ]) || fail "os-release"
expect_eq "$(cat /etc/quorvel_version)" "$(. /etc/quorvel_release && echo "$DISTRIB_REVISION")" "version file"
[ -d /etc/crontabs ] && [ -d /www ] || fail "empty directories of the image"
grep -qx "maxfail 0" /etc/ppp/options || fail "ppp options"
IN
