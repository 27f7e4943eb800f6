# Shell function library of the init, hotplug and board scripts (sourced, never run).

N="
"
NO_EXPORT=1
LOAD_STATE=1
LIST_SEP=" "
_C=0

# debug WORDS...: runs $DEBUG with the words, when set.
debug() {
	${DEBUG:-:} "$@"
}

# _config_name_ok WORD...: every word may go into a shell variable name.
# Section and option names reach eval below; anything else is refused so
# that no name can ever become code.
_config_name_ok() {
	local _w
	for _w in "$@"; do
		case $_w in
		'' | *[!A-Za-z0-9_]*) return 1 ;;
		esac
	done
}

# append VAR VALUE [SEPARATOR]
append() {
	local _var="$1" _val="$2" _sep="${3- }" _old
	_config_name_ok "$_var" || return 1
	eval "_old=\${$_var}"
	if [ -z "$_old" ] || [ -z "$_val" ]; then
		_sep=
	fi
	eval "export ${NO_EXPORT:+-n} -- \"$_var=\${_old}\${_sep}\${_val}\""
}

# list_contains VAR WORD: WORD is one of the blank-separated words of VAR.
list_contains() {
	local - _list _w
	_config_name_ok "$1" || return 1
	eval "_list=\${$1}"
	set -f
	for _w in $_list; do
		[ "$_w" = "$2" ] && return 0
	done
	return 1
}

# The callbacks of a package load; scripts redefine them to stream through it.
reset_cb() {
	config_cb() { return 0; }
	option_cb() { return 0; }
	list_cb() { return 0; }
}
reset_cb

package() {
	return 0
}

# config TYPE NAME: starts a section of the package being loaded.
config() {
	local cfgtype="$1" name="$2"

	export ${NO_EXPORT:+-n} CONFIG_NUM_SECTIONS=$((${CONFIG_NUM_SECTIONS:-0} + 1))
	name="${name:-cfg$CONFIG_NUM_SECTIONS}"
	_config_name_ok "$name" || return 1
	append CONFIG_SECTIONS "$name"
	export ${NO_EXPORT:+-n} CONFIG_SECTION="$name"
	export ${NO_EXPORT:+-n} "CONFIG_${name}_TYPE=$cfgtype"
	[ -n "$NO_CALLBACK" ] || config_cb "$cfgtype" "$name"
	return 0
}

# option NAME WORDS...
option() {
	local varname="$1"
	shift
	local value="$*"

	_config_name_ok "$CONFIG_SECTION" "$varname" || return 1
	export ${NO_EXPORT:+-n} "CONFIG_${CONFIG_SECTION}_${varname}=$value"
	[ -n "$NO_CALLBACK" ] || option_cb "$varname" "$*"
}

# list NAME WORDS...: one more item of a list option.
list() {
	local varname="$1"
	shift
	local value="$*" len

	_config_name_ok "$CONFIG_SECTION" "$varname" || return 1
	eval "len=\${CONFIG_${CONFIG_SECTION}_${varname}_LENGTH:-0}"
	[ "$len" = 0 ] && append CONFIG_LIST_STATE "${CONFIG_SECTION}_${varname}"
	len=$((len + 1))
	export ${NO_EXPORT:+-n} "CONFIG_${CONFIG_SECTION}_${varname}_ITEM$len=$value"
	export ${NO_EXPORT:+-n} "CONFIG_${CONFIG_SECTION}_${varname}_LENGTH=$len"
	append "CONFIG_${CONFIG_SECTION}_${varname}" "$value" "$LIST_SEP"
	[ -n "$NO_CALLBACK" ] || list_cb "$varname" "$*"
}

# config_load PACKAGE: the package's sections and options as CONFIG_* variables.
config_load() {
	[ -n "$PKG_INSTROOT" ] && return 0
	qconf_load "$@"
}

# config_get VAR SECTION OPTION [DEFAULT], or config_get SECTION OPTION to print.
config_get() {
	case ${3:+x} in
	x)
		_config_name_ok "$1" "$2" "$3" || return 1
		eval "export ${NO_EXPORT:+-n} -- \"$1=\${CONFIG_${2}_${3}:-\$4}\""
		;;
	*)
		_config_name_ok "$1" "$2" || return 1
		eval "printf '%s\n' \"\${CONFIG_${1}_${2}}\""
		;;
	esac
}

# config_get_bool VAR SECTION OPTION [DEFAULT]
# A value that is no boolean, an empty one included, gives DEFAULT as it stands.
config_get_bool() {
	local _tmp
	config_get _tmp "$2" "$3" || return 1
	case "$_tmp" in
	1 | on | true | yes | enabled) _tmp=1 ;;
	0 | off | false | no | disabled) _tmp=0 ;;
	*) _tmp="$4" ;;
	esac
	export ${NO_EXPORT:+-n} "$1=$_tmp"
}

# config_set SECTION OPTION VALUE
config_set() {
	local section="$1" option="$2" value="$3"
	_config_name_ok "$section" "$option" || return 1
	export ${NO_EXPORT:+-n} "CONFIG_${section}_${option}=$value"
}

config_unset() {
	config_set "$1" "$2" ""
}

# config_foreach FUNCTION [TYPE] [ARGS...]: FUNCTION SECTION ARGS for every
# section of the last load, of TYPE when one is given.
config_foreach() {
	local ___function="$1"
	[ "$#" -ge 1 ] && shift
	local ___type="$1"
	[ "$#" -ge 1 ] && shift
	local section cfgtype

	[ -z "$CONFIG_SECTIONS" ] && return 0
	for section in ${CONFIG_SECTIONS}; do
		config_get cfgtype "$section" TYPE
		[ -n "$___type" ] && [ "x$cfgtype" != "x$___type" ] && continue
		"$___function" "$section" "$@"
	done
}

# config_list_foreach SECTION OPTION FUNCTION [ARGS...]: FUNCTION ITEM ARGS
# for every item of a list option, in order.
config_list_foreach() {
	[ "$#" -ge 3 ] || return 0
	local section="$1" option="$2" function="$3" val len c=1
	shift 3
	_config_name_ok "$section" "$option" || return 1
	eval "len=\${CONFIG_${section}_${option}_LENGTH}"
	[ -z "$len" ] && return 0
	while [ "$c" -le "$len" ]; do
		eval "val=\${CONFIG_${section}_${option}_ITEM$c}"
		"$function" "$val" "$@"
		c=$((c + 1))
	done
}

# include DIRECTORY: sources every DIRECTORY/*.sh in name order.
include() {
	local file
	for file in "$1"/*.sh; do
		[ -e "$file" ] || continue
		. "$file"
	done
}

board_name() {
	local _b=
	if [ -e /tmp/sysinfo/board_name ] && { IFS= read -r _b || :; } 2>/dev/null </tmp/sysinfo/board_name; then
		echo "$_b"
	else
		echo "generic"
	fi
}

# find_mtd_index NAME: the number of the flash partition called NAME in /proc/mtd.
find_mtd_index() {
	local dev rest

	[ -r /proc/mtd ] || return 0
	while read -r dev rest; do
		case $rest in
		*"\"$1\""*)
			case $dev in
			mtd*:)
				dev=${dev#mtd}
				echo "${dev%:}"
				return 0
				;;
			esac
			;;
		esac
	done </proc/mtd
}

# _find_mtd_dev DEVICE NAME: DEVICE<N>, or DEVICE/<N> where DEVICE is a
# directory, for the flash partition called NAME.
_find_mtd_dev() {
	local index

	index=$(find_mtd_index "$2")
	[ -n "$index" ] || return 0
	if [ -d "$1" ]; then
		echo "$1/$index"
	else
		echo "$1$index"
	fi
}

# find_mtd_part NAME: the block device of the flash partition called NAME.
find_mtd_part() {
	_find_mtd_dev /dev/mtdblock "$1"
}

# Package installation steps, run by the maintainer scripts of the package
# manager (PKG_INSTROOT names an offline root, PKG_UPGRADE is 1 during an
# upgrade) and by the first-boot fix-up of users and groups.

_pkg_info() {
	echo "$PKG_INSTROOT/usr/lib/pkgmgr/info"
}

# _pkg_name SCRIPT: the package that a maintainer script belongs to.
_pkg_name() {
	local name="${1##*/}"
	echo "${name%.*}"
}

# _pkg_listed PACKAGE PREFIX: the paths of the package's file list under PREFIX.
_pkg_listed() {
	local list
	list="$(_pkg_info)/$1.list"
	[ -f "$list" ] || return 0
	_P="$2" awk 'index($0, ENVIRON["_P"]) == 1' "$list"
}

# _pkg_initscripts PACKAGE ACTION...: every listed init script with each action
# in turn, through the root's rc.common when offline.
_pkg_initscripts() {
	local pkg="$1" script action shell=/bin/sh
	shift
	command -v bash >/dev/null 2>&1 && shell=bash
	_pkg_listed "$pkg" /etc/init.d/ | while IFS= read -r script; do
		for action in "$@"; do
			if [ -n "$PKG_INSTROOT" ]; then
				case $action in enable | disable) ;; *) continue ;; esac
				"$shell" "$PKG_INSTROOT/etc/rc.common" "$PKG_INSTROOT$script" "$action"
			else
				[ "$PKG_UPGRADE" = 1 ] && case $action in enable | disable) continue ;; esac
				[ -x "$script" ] && "$script" "$action"
			fi </dev/null
		done
	done
}

# _pkg_script PACKAGE SUFFIX: the maintainer script body in a subshell, if present.
_pkg_script() {
	local file
	file="$(_pkg_info)/$1.$2"
	[ -f "$file" ] || return 0
	(. "$file")
}

default_prerm() {
	local name ret

	name=$(_pkg_name "$1")
	_pkg_script "$name" prerm-pkg
	ret=$?
	_pkg_initscripts "$name" disable stop
	return $ret
}

default_postinst() {
	local name ret script

	name=$(_pkg_name "$1")
	add_group_and_user "$name"
	_pkg_script "$name" postinst-pkg
	ret=$?

	if [ -d "$PKG_INSTROOT/rootfs-overlay" ]; then
		cp -R "$PKG_INSTROOT/rootfs-overlay/." "$PKG_INSTROOT/"
		rm -rf "$PKG_INSTROOT/rootfs-overlay"
	fi

	if [ -z "$PKG_INSTROOT" ]; then
		[ -n "$(_pkg_listed "$name" /etc/modules.d/)" ] && modtool
		[ -n "$(_pkg_listed "$name" /etc/sysctl.d/)" ] && /etc/init.d/sysctl restart
		if [ -n "$(_pkg_listed "$name" /etc/qconf-defaults/)" ]; then
			mkdir -p /tmp/.qconf
			_pkg_listed "$name" /etc/qconf-defaults/ | while IFS= read -r script; do
				[ -f "$script" ] || continue
				(cd "${script%/*}" && . "$script") </dev/null && rm -f "$script"
			done
			qconf commit
		fi
		rm -f /tmp/tavi-indexcache
	fi

	_pkg_initscripts "$name" enable start
	return $ret
}

# _pkg_name_ok NAME: a user or group name that fits a passwd or group line.
_pkg_name_ok() {
	case $1 in
	'' | -* | *[!A-Za-z0-9_.-]*) return 1 ;;
	esac
}

# _pkg_id_ok ID: empty, or a decimal id.
_pkg_id_ok() {
	case $1 in
	*[!0-9]*) return 1 ;;
	esac
}

# _pkg_field_ok TEXT...: fits one field of a passwd line.
_pkg_field_ok() {
	local _f
	for _f in "$@"; do
		case $_f in
		*:* | *"$N"*) return 1 ;;
		esac
	done
}

# _pkg_locked LOCKFILE COMMAND...: COMMAND under the lock on the running system.
_pkg_locked() {
	local lockfile="$1"
	shift
	if [ -n "$PKG_INSTROOT" ]; then
		"$@"
		return
	fi
	mkdir -p "${lockfile%/*}"
	{
		flock 998 || return 1
		"$@"
	} 998>>"$lockfile"
}

# _pkg_rewrite FILE: replaces FILE with standard input (same mode and owner,
# synced, renamed into place); a new FILE gets MODE from the second argument.
_pkg_rewrite() {
	local file="$1" tmp="$1.new.$$"
	if [ -e "$file" ]; then
		cp -p "$file" "$tmp" || return 1
	else
		: >"$tmp" && chmod "${2:-644}" "$tmp" || return 1
	fi
	cat >"$tmp" && sync "$tmp" && mv -f "$tmp" "$file" && return 0
	rm -f "$tmp"
	return 1
}

# _pkg_append FILE LINE [MODE]
_pkg_append() {
	{ [ ! -e "$1" ] || cat "$1"; printf '%s\n' "$2"; } | _pkg_rewrite "$1" "$3"
}

# _pkg_has FILE FIELD VALUE: some line of the colon-separated FILE has VALUE in FIELD.
_pkg_has() {
	[ -f "$1" ] || return 1
	_V="$3" awk -F: -v f="$2" '$f == ENVIRON["_V"] { found = 1; exit } END { exit !found }' "$1"
}

# _pkg_free_id FILE: the smallest id from 65536 up that FILE's third field does not use.
_pkg_free_id() {
	awk -F: '{ used[$3] = 1 } END { id = 65536; while (id in used) id++; print id }' "$1"
}

group_exists() {
	_pkg_has "$PKG_INSTROOT/etc/group" 1 "$1"
}

user_exists() {
	_pkg_has "$PKG_INSTROOT/etc/passwd" 1 "$1"
}

_group_add() {
	[ -f "$PKG_INSTROOT/etc/group" ] || return 1
	_pkg_append "$PKG_INSTROOT/etc/group" "$1:x:$2:"
}

# group_add NAME GID
group_add() {
	if ! _pkg_name_ok "$1" || [ -z "$2" ] || ! _pkg_id_ok "$2"; then
		echo "group_add: invalid group $1:$2" >&2
		return 1
	fi
	_pkg_locked /var/lock/group _group_add "$1" "$2"
}

_group_add_next() {
	local file="$PKG_INSTROOT/etc/group" gid

	[ -f "$file" ] || return 1
	gid=$(_N="$1" awk -F: '$1 == ENVIRON["_N"] { print $3; exit }' "$file")
	if [ -z "$gid" ]; then
		gid=$(_pkg_free_id "$file")
		_group_add "$1" "$gid" || return 1
	fi
	echo "$gid"
}

# group_add_next NAME: the group's gid, adding it with a free one first when missing.
group_add_next() {
	if ! _pkg_name_ok "$1"; then
		echo "group_add_next: invalid group $1" >&2
		return 1
	fi
	_pkg_locked /var/lock/group _group_add_next "$1"
}

_group_add_user() {
	local file="$PKG_INSTROOT/etc/group"

	[ -f "$file" ] || return 1
	# Members are compared whole: adding "ab" is not satisfied by "abc".
	case $(_G="$1" _U="$2" awk -F: '
		$1 == ENVIRON["_G"] {
			n = split($4, m, ",")
			for (i = 1; i <= n; i++)
				if (m[i] == ENVIRON["_U"]) {
					print "member"
					exit
				}
			print "add"
			exit
		}' "$file") in
	member) return 0 ;;
	add) ;;
	*) return 1 ;;
	esac
	_G="$1" _U="$2" awk -F: -v OFS=: '
		$1 == ENVIRON["_G"] && !done {
			$4 = ($4 == "" ? "" : $4 ",") ENVIRON["_U"]
			done = 1
		}
		{ print }' "$file" | _pkg_rewrite "$file"
}

# group_add_user GROUP USER: USER becomes a member of GROUP.
group_add_user() {
	if ! _pkg_name_ok "$1" || ! _pkg_name_ok "$2"; then
		echo "group_add_user: invalid group or user $1 $2" >&2
		return 1
	fi
	_pkg_locked /var/lock/passwd _group_add_user "$1" "$2"
}

_user_add() {
	local name="$1" uid="$2" gid="$3" desc="${4:-$1}" home="${5:-/var/run/$1}" shell="${6:-/bin/false}"
	local passwd="$PKG_INSTROOT/etc/passwd"

	[ -f "$passwd" ] || return 1
	[ -n "$uid" ] || uid=$(_pkg_free_id "$passwd")
	[ -n "$gid" ] || gid=$uid
	_pkg_append "$passwd" "$name:x:$uid:$gid:$desc:$home:$shell" &&
		_pkg_append "$PKG_INSTROOT/etc/shadow" "$name:x:0:0:99999:7:::" 600
}

# user_add NAME [UID [GID [DESCRIPTION [HOME [SHELL]]]]]
user_add() {
	if ! _pkg_name_ok "$1" || ! _pkg_id_ok "$2" || ! _pkg_id_ok "$3" || ! _pkg_field_ok "$4" "$5" "$6"; then
		echo "user_add: invalid user $1" >&2
		return 1
	fi
	_pkg_locked /var/lock/passwd _user_add "$@"
}

# add_group_and_user PACKAGE: the users and groups of the control file's
# Require-User line, each word user[=uid][:group[=gid]].
add_group_and_user() {
	local control entries entry user uid group gid

	control="$(_pkg_info)/$1.control"
	[ -f "$control" ] || return 0
	entries=$(sed -n 's/^Require-User: *//p' "$control")
	[ -n "$entries" ] || return 0
	local -
	set -f
	for entry in $entries; do
		user=${entry%%:*} group=
		case $entry in *:*) group=${entry#*:} ;; esac
		uid=
		case $user in *=*) uid=${user#*=} user=${user%%=*} ;; esac
		gid=
		case $group in *=*) gid=${group#*=} group=${group%%=*} ;; esac

		if [ -n "$group" ]; then
			if [ -n "$gid" ]; then
				group_exists "$group" || group_add "$group" "$gid" || continue
			else
				gid=$(group_add_next "$group") || continue
			fi
		fi
		if [ -n "$user" ]; then
			user_exists "$user" || user_add "$user" "$uid" "$gid" || continue
			[ -n "$group" ] && group_add_user "$group" "$user"
		fi
	done
	return 0
}

[ -z "$PKG_INSTROOT" ] && [ -f /lib/config/qconf.sh ] && . /lib/config/qconf.sh
