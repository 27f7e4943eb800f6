# Preinit hook lists, the lock helper and the overlay switch (sourced by /etc/preinit, never run).

# A list LIST lives in the shell variable LIST_hook: function names separated
# by single blanks, in registration order. Names end up in variable names and
# are called, so anything but a plain shell name is refused.
_pi_name_ok() {
	case "$1" in
	'' | [0-9]* | *[!A-Za-z0-9_]*) return 1 ;;
	esac
	return 0
}

boot_hook_splice_start() {
	PI_HOOK_SPLICE=1
}

# Puts each side list in front of what is left of its list, so that the
# functions registered since the start run next.
boot_hook_splice_finish() {
	local hook splice
	for hook in $PI_STACK_LIST; do
		eval "splice=\${${hook}_splice}"
		[ -n "$splice" ] || continue
		eval "$hook=\"\$splice\${$hook:+ \$$hook}\"; ${hook}_splice="
	done
	PI_HOOK_SPLICE=
}

boot_hook_init() {
	_pi_name_ok "$1" || return 1
	PI_STACK_LIST="${PI_STACK_LIST:+$PI_STACK_LIST }${1}_hook"
	eval "${1}_hook="
}

boot_hook_add() {
	local hook="${1}_hook"
	[ -n "$2" ] || return 0
	_pi_name_ok "$1" && _pi_name_ok "$2" || return 1
	[ -n "$PI_HOOK_SPLICE" ] && hook="${hook}_splice"
	eval "$hook=\"\${$hook:+\$$hook }\$2\""
}

# boot_hook_shift LIST VAR: the first name of the list into VAR; 1 when empty.
boot_hook_shift() {
	local hook="${1}_hook" rest
	_pi_name_ok "$1" && _pi_name_ok "$2" || return 1
	eval "rest=\$$hook"
	[ -n "$rest" ] || return 1
	eval "$2=\${rest%% *}"
	case "$rest" in
	*' '*) rest=${rest#* } ;;
	*) rest= ;;
	esac
	eval "$hook=\$rest"
}

# Functions that a hook adds to the running list run in the same pass; each
# function runs once per boot, whichever list it came from.
boot_run_hook() {
	local hook="$1" func ran
	while boot_hook_shift "$hook" func; do
		eval "ran=\${PI_RAN_$func}"
		[ -z "$ran" ] || continue
		eval "PI_RAN_$func=1"
		"$func" "$hook" ""
	done
}

# pi_lock [-w|-u] FILE: a lock that outlives the command. Plain: take it (a
# holder process keeps it and its process id is in the file); -u: release it,
# from any process; -w: wait until it is free. BusyBox's lock applet does this
# where the image carries it; otherwise flock holds it for us.
pi_lock() {
	if command -v lock >/dev/null 2>&1; then
		lock "$@"
		return
	fi
	local pid n=0
	case "$1" in
	-w)
		[ ! -e "$2" ] || flock "$2" true
		;;
	-u)
		read -r pid < "$2" 2>/dev/null || return 0
		case "$pid" in '' | *[!0-9]* | 0 | 1) return 0 ;; esac
		kill "$pid" 2>/dev/null
		return 0
		;;
	*)
		: > "$1" || return 1
		flock "$1" sh -c 'echo $$ > "$0"; exec sleep 2147483647' "$1" </dev/null >/dev/null 2>&1 &
		# Bounded: the holder writes its id as soon as it has the lock.
		while [ ! -s "$1" ] && [ $n -lt 500 ]; do
			usleep 10000
			n=$((n + 1))
		done
		[ -s "$1" ]
		;;
	esac
}

# pivot NEWROOT OLDDIR: makes NEWROOT the root, the old one under OLDDIR,
# and moves the pseudo file systems and /overlay along.
pivot() {
	mount -o noatime,move /proc "$1/proc" && pivot_root "$1" "$1$2" || return 1
	mount -o noatime,move "$2/dev" /dev
	mount -o noatime,move "$2/tmp" /tmp
	mount -o noatime,move "$2/sys" /sys 2>/dev/null
	mount -o noatime,move "$2/overlay" /overlay 2>/dev/null
	return 0
}

# fopivot UPPER WORK LOWERDIR FLAG: an overlay of UPPER over the root on
# /mnt, then switched to, the old root ending up under LOWERDIR.
fopivot() {
	mount -o "noatime,lowerdir=/,upperdir=$1,workdir=$2" -t overlay "overlayfs:$1" /mnt || return 1
	pivot /mnt "$3"
}

# ramoverlay: a writable root in RAM over the read-only one.
ramoverlay() {
	mkdir -p /tmp/root
	mount -t tmpfs -o noatime,mode=0755 root /tmp/root || return 1
	mkdir -p /tmp/root/root /tmp/root/work
	fopivot /tmp/root/root /tmp/root/work /rom 1
}
