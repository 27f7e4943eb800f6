#!/bin/sh
# The SSH server as the init script runs it on the LAN address: a key login
# from a peer network namespace with Debian's client, and password login
# as the configuration says (on, then off after a reload).
: "${QV_ROOT:?}" "${QV_SANDBOX:?}" "${QV_SRC:?}" "${QV_BUILD:?}"
dir=$(mktemp -d /tmp/ssh-test.XXXXXX)
peer=qv-ssh-$$
. "$QV_SRC/tools/tests/peer_net.sh"
fail() { echo "FAIL: $*"; [ -f "$dir/messages" ] && cat "$dir/messages"; exit 1; }
cleanup() {
	touch "$dir/done"
	[ -n "$sb" ] && { kill "$sb" 2>/dev/null; wait "$sb" 2>/dev/null; }
	ip netns del "$peer" 2>/dev/null
	rm -rf "$dir"
}
trap cleanup EXIT
# await SECONDS FILE: waits for FILE to appear.
await() { i=0; while [ ! -e "$2" ]; do [ $i -lt $(($1 * 100)) ] || return 1; sleep 0.01; i=$((i + 1)); done; }

ssh-keygen -q -t ed25519 -N '' -f "$dir/key" || fail "no client key"
cp "$QV_SRC/svcd/systest/inside.sh" "$dir/inside.sh"
cat > "$dir/test.sh" <<'IN'
. /scratch/inside.sh
start_syslog
start_all
wait_until 10 ip link show lan0 || fail "no LAN link"
ip addr add 192.168.1.1/24 dev lan0 && ip link set lan0 up
mkdir -p /etc/dropbear && cp /scratch/key.pub /etc/dropbear/authorized_keys
# root's password is "quorvel-test" for the password logins.
hash=$(mkpasswd -m sha512 quorvel-test) && sed -i "s|^root:[^:]*:|root:$hash:|" /etc/shadow
cat > /etc/config/dropbear <<'C'
config dropbear
	option PasswordAuth 'on'
	option RootPasswordAuth 'on'
	option Port '22'
C
/etc/init.d/dropbear start
listening() { netstat -ltn | grep -q "0.0.0.0:22 "; }
wait_until 20 listening || { cp /tmp/messages /scratch/; fail "dropbear does not listen"; }
touch /scratch/up
wait_until 60 test -e /scratch/next
sed -i "s/option PasswordAuth 'on'/option PasswordAuth 'off'/" /etc/config/dropbear
/etc/init.d/dropbear reload
wait_until 10 sh -c 'hub call service list "{\"name\":\"dropbear\",\"verbose\":true}" | grep -q "\"-s\""' ||
	fail "the reload did not switch password logins off"
wait_until 20 listening || fail "dropbear does not listen after the reload"
touch /scratch/up2
wait_until 60 test -e /scratch/done
cp /tmp/messages /scratch/ 2>/dev/null
pass
IN
ip netns add "$peer" || fail "no peer namespace"
sh "$QV_SANDBOX" -r "$QV_ROOT" -s "$dir" -- /bin/sh /scratch/test.sh > "$dir/out" 2>&1 &
sb=$!
init=$(sandbox_init "$dir") || fail "no sandbox"
peer_link "$peer" "$init" 192.168.1.2/24 || fail "no link into the sandbox"
await 30 "$dir/up" || { cat "$dir/out"; fail "the SSH server did not start"; }

opts="-F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -o ConnectTimeout=10 -o LogLevel=ERROR"
by_key() { ip netns exec "$peer" ssh $opts -i "$dir/key" root@192.168.1.1 'echo "hello-$((6 * 7)) $(id -u)"'; }
# by_password: the client takes the password from an askpass program.
printf '#!/bin/sh\necho quorvel-test\n' > "$dir/askpass"
chmod +x "$dir/askpass"
by_password() {
	SSH_ASKPASS="$dir/askpass" SSH_ASKPASS_REQUIRE=force ip netns exec "$peer" setsid -w ssh \
		-F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o ConnectTimeout=10 \
		-o LogLevel=ERROR -o PubkeyAuthentication=no -o PreferredAuthentications=password \
		-o NumberOfPasswordPrompts=1 root@192.168.1.1 'echo by-password' </dev/null
}
[ "$(by_key)" = "hello-42 0" ] || fail "key login: $(by_key 2>&1)"
[ "$(by_password)" = by-password ] || fail "password login with PasswordAuth on: $(by_password 2>&1)"
touch "$dir/next"
await 30 "$dir/up2" || { cat "$dir/out"; fail "no reload"; }
by_password >/dev/null 2>&1 && fail "password login with PasswordAuth off"
[ "$(by_key)" = "hello-42 0" ] || fail "key login after the reload: $(by_key 2>&1)"
touch "$dir/done"
wait "$sb"; rc=$?; sb=
[ $rc = 0 ] || { cat "$dir/out"; fail "sandbox ended with $rc"; }
echo "ssh: ok"
