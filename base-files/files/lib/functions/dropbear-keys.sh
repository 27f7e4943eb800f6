# SSH host keys of the dropbear service: checked, and made where missing (sourced).
#
# The boot script starts the making in the background while it waits, since
# the keys are missing at every start of a RAM root; the init script makes
# them again before the server starts. Both hold the same lock, so the server
# starts once the keys of a run in progress are in place and never sees a
# key being replaced.

HK_LOCK=/var/lock/dropbear-hostkeys.lock

# hk_verify FILE: the file holds a host key dropbearkey accepts.
hk_verify() {
	[ -s "$1" ] || return 1
	dropbearkey -y -f "$1" </dev/null >/dev/null 2>&1
}

# hk_generate_as_needed: each key type that does not verify generated into
# a private directory, then moved into /etc/dropbear.
hk_generate_as_needed() {
	mkdir -p "${HK_LOCK%/*}"
	{
		flock 9
		_hk_generate
	} 9>"$HK_LOCK"
}

_hk_generate() {
	local kdir=/etc/dropbear kt kf tdir missing= made=0
	for kt in ecdsa rsa; do
		hk_verify "$kdir/dropbear_${kt}_host_key" || missing="$missing $kt"
	done
	[ -n "$missing" ] || return 0
	tdir=$(mktemp -d) || return 1
	chmod 0700 "$tdir"
	for kt in $missing; do
		dropbearkey -t "$kt" -f "$tdir/dropbear_${kt}_host_key" </dev/null >/dev/null 2>&1 &&
			made=1 || rm -f "$tdir/dropbear_${kt}_host_key"
	done
	if [ "$made" = 1 ]; then
		mkdir -p "$kdir" && chown root "$kdir" && chmod 0700 "$kdir"
		for kf in "$tdir"/*; do
			[ -f "$kf" ] && mv -f "$kf" "$kdir/"
		done
	fi
	rm -rf "$tdir"
}
