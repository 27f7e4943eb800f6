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
config_get_bool() {
	local _tmp
	config_get _tmp "$2" "$3" "$4" || return 1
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
	[ -e /tmp/sysinfo/board_name ] && cat /tmp/sysinfo/board_name || echo "generic"
}

[ -z "$PKG_INSTROOT" ] && [ -f /lib/config/qconf.sh ] && . /lib/config/qconf.sh
