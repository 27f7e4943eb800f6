# Service descriptions for the service manager, written by init scripts (sourced, never run).
#
# The message is built with shjson in a JSON namespace of its own ("svcd");
# the functions that write it switch to that namespace and back, so that a
# script's own JSON work is left alone. Messages go out with
# `hub call service <method>`.

. /usr/share/vazavuz/shjson.sh

: "${SVCD_RELOAD_DELAY=1000}"
_SVCD_INSTANCE_SEQ=0
_svcd_trigger_open=0
_svcd_data_open=0

# _svcd_script_name PATH: the service a script path names, in _svcd_name:
# the last component of the link target for a link (/etc/rc.d/S20network
# names "network"), else of the path itself.
_svcd_script_name() {
	local _p="$1" _n _d
	# A script asks for its own name several times: the link is read once.
	if [ -n "$_svcd_name_of" ] && [ "$_p" = "$_svcd_name_of" ]; then
		_svcd_name=$_svcd_name_is
		return 0
	fi
	if [ -L "$_p" ]; then
		# A link made by `enable` points to ../init.d/ and the name it
		# carries after S?? or K??: when that file (not a link itself) is
		# the one the link reaches, the link need not be read.
		_n=${_p##*/}
		case $_n in
		S[0-9][0-9]?* | K[0-9][0-9]?*) _d="${_p%/*}/../init.d/${_n#???}" ;;
		*) _d= ;;
		esac
		if [ -n "$_d" ] && [ ! -L "$_d" ] && [ "$_d" -ef "$_p" ]; then
			_p=$_d
		else
			_p=$(readlink "$_p")
		fi
	fi
	_svcd_name=${_p##*/}
	_svcd_name_of=$1 _svcd_name_is=$_svcd_name
}

# _svcd_ns / _svcd_ns_back: enter the library's namespace, saving the
# caller's in the local variable _svcd_caller_ns of the calling function.
# shellcheck disable=SC2034
_svcd_ns() {
	json_set_namespace svcd _svcd_caller_ns
}

_svcd_ns_back() {
	json_set_namespace "$_svcd_caller_ns"
}

# svcd_lock: the service's lock on descriptor 1000, held until the script
# exits; a descriptor already open (the lock taken before) succeeds at once.
svcd_lock() {
	local _lock
	_svcd_script_name "$initscript"
	_lock="$PKG_INSTROOT/var/lock/svcd_${_svcd_name}.lock"
	# The try costs a process: skip it when descriptor 1000 is plainly closed.
	if [ ! -d "/proc/$$/fd" ] || [ -e "/proc/$$/fd/1000" ]; then
		flock -n 1000 2>/dev/null && return 0
	fi
	{ command exec 1000>"$_lock"; } 2>/dev/null &&
		flock 1000 2>/dev/null && return 0
	logger "warning: svcd flock for $_svcd_name failed"
}

# _svcd_send METHOD: sends the message of the current namespace and clears it.
_svcd_send() {
	local _msg _ret
	_msg=$(json_dump)
	[ -n "$SVCD_DEBUG" ] && printf '%s\n' "$_msg" >&2
	hub call service "$1" "$_msg"
	_ret=$?
	json_cleanup
	return $_ret
}

svcd_open_service() {
	local _svcd_caller_ns
	_svcd_ns
	json_init
	json_add_string name "$1"
	[ -n "$2" ] && json_add_string script "$2"
	json_add_object instances
	_SVCD_INSTANCE_SEQ=0
	_svcd_ns_back
}

# svcd_close_service [METHOD]: adds triggers and data through the script's
# hooks, then sends the description (method "set" by default).
svcd_close_service() {
	local _svcd_caller_ns _ret
	_svcd_ns
	json_close_object
	svcd_open_trigger
	service_triggers
	svcd_close_trigger
	_svcd_data_open=$((_svcd_data_open + 1))
	json_add_object data
	service_data
	json_close_object
	_svcd_data_open=$((_svcd_data_open - 1))
	_svcd_send "${1:-set}"
	_ret=$?
	_svcd_ns_back
	return $_ret
}

svcd_open_instance() {
	local _svcd_caller_ns
	_svcd_ns
	_SVCD_INSTANCE_SEQ=$((_SVCD_INSTANCE_SEQ + 1))
	json_add_object "${1:-instance$_SVCD_INSTANCE_SEQ}"
	[ -n "$TRACE_SYSCALLS" ] && json_add_boolean trace 1
	_svcd_ns_back
}

# KEY=TEXT values as string members; the first empty value ends the list.
_svcd_add_table_data() {
	local _v
	for _v in "$@"; do
		[ -n "$_v" ] || break
		case $_v in
		*=*) json_add_string "${_v%%=*}" "${_v#*=}" ;;
		*) json_add_string "$_v" "" ;;
		esac
	done
}

_svcd_add_array_data() {
	local _v
	for _v in "$@"; do
		json_add_string "" "$_v"
	done
}

_svcd_add_param() {
	local _type="$1" _sig
	shift
	case $_type in
	env | data | limits)
		json_add_object "$_type"
		_svcd_add_table_data "$@"
		json_close_object
		;;
	command | netdev | file | respawn | watch)
		json_add_array "$_type"
		_svcd_add_array_data "$@"
		json_close_array
		;;
	error)
		json_add_array "$_type"
		json_add_string "" "$1"
		json_close_array
		;;
	nice | term_timeout)
		json_add_int "$_type" "$1"
		;;
	reload_signal)
		if ! _sig=$(kill -l "$1" 2>/dev/null); then
			echo "svcd_set_param: unknown signal '$1'" >&2
			return 1
		fi
		json_add_int "$_type" "$_sig"
		;;
	pidfile | user | group | seccomp | capabilities | facility)
		json_add_string "$_type" "$1"
		;;
	stdout | stderr | no_new_privs)
		json_add_boolean "$_type" "$1"
		;;
	esac
}

svcd_set_param() {
	local _svcd_caller_ns _ret
	_svcd_ns
	_svcd_add_param "$@"
	_ret=$?
	_svcd_ns_back
	return $_ret
}

svcd_append_param() {
	local _svcd_caller_ns _type="$1" _ret=0
	_svcd_ns
	shift
	if json_is_a "$_type" object || json_is_a "$_type" array; then
		json_select "$_type"
		case $_type in
		env | data | limits) _svcd_add_table_data "$@" ;;
		command | netdev | file | respawn | watch) _svcd_add_array_data "$@" ;;
		error) json_add_string "" "$1" ;;
		esac
		json_select ..
	else
		_svcd_add_param "$_type" "$@"
		_ret=$?
	fi
	_svcd_ns_back
	return $_ret
}

# The respawn defaults: options of the first section of type service in the
# system package, read once per run with one run of the tool.
_svcd_respawn_defaults() {
	[ -n "$_svcd_respawn" ] && return 0
	local _line _sec= _key _val _th=3600 _to=5 _re=5 _q="'"
	while IFS= read -r _line; do
		case $_line in
		system.*.*=*)
			[ -n "$_sec" ] || continue
			_key=${_line%%=*}
			case $_key in
			"system.$_sec".*) ;;
			*) continue ;;
			esac
			_val=${_line#*=}
			_val=${_val#"$_q"}
			_val=${_val%"$_q"}
			_val=${_val//"$_q\\$_q$_q"/$_q}
			case ${_key##*.} in
			respawn_threshold) _th=$_val ;;
			respawn_timeout) _to=$_val ;;
			respawn_retry) _re=$_val ;;
			esac
			;;
		system.*=service)
			if [ -z "$_sec" ]; then
				_sec=${_line#system.}
				_sec=${_sec%=service}
			fi
			;;
		esac
	done <<EOF
$(_qconf -q show system 2>/dev/null)
EOF
	_svcd_respawn="$_th
$_to
$_re"
}

svcd_close_instance() {
	local _svcd_caller_ns _keys _v
	_svcd_ns
	if json_is_a respawn array; then
		json_get_keys _keys respawn
		if [ -z "$_keys" ]; then
			_svcd_respawn_defaults
			json_select respawn
			while IFS= read -r _v; do
				json_add_string "" "$_v"
			done <<EOF
$_svcd_respawn
EOF
			json_select ..
		fi
	fi
	json_close_object
	_svcd_ns_back
}

svcd_add_instance() {
	svcd_open_instance
	svcd_set_param command "$@"
	svcd_close_instance
}

svcd_open_trigger() {
	local _svcd_caller_ns
	_svcd_ns
	_svcd_trigger_open=$((_svcd_trigger_open + 1))
	[ "$_svcd_trigger_open" = 1 ] && json_add_array triggers
	_svcd_ns_back
}

svcd_close_trigger() {
	local _svcd_caller_ns
	_svcd_ns
	_svcd_trigger_open=$((_svcd_trigger_open - 1))
	[ "$_svcd_trigger_open" = 0 ] && json_close_array
	_svcd_ns_back
}

# _svcd_match_trigger TYPE VARIABLE VALUE COMMAND...: runs COMMAND when the
# event's VARIABLE equals VALUE, after SVCD_RELOAD_DELAY when that is above 0.
_svcd_match_trigger() {
	local _type="$1" _var="$2" _val="$3"
	shift 3
	json_add_array
	json_add_string "" "$_type"
	json_add_array
	json_add_string "" if
	json_add_array
	json_add_string "" eq
	json_add_string "" "$_var"
	json_add_string "" "$_val"
	json_close_array
	json_add_array
	json_add_string "" run_script
	_svcd_add_array_data "$@"
	json_close_array
	json_close_array
	[ "$SVCD_RELOAD_DELAY" -gt 0 ] 2>/dev/null && json_add_int "" "$SVCD_RELOAD_DELAY"
	json_close_array
}

svcd_add_config_trigger() {
	local _svcd_caller_ns _type="$1" _pkg="$2"
	_svcd_ns
	shift 2
	_svcd_match_trigger "$_type" package "$_pkg" "$@"
	_svcd_ns_back
}

svcd_add_interface_trigger() {
	local _svcd_caller_ns _type="$1" _iface="$2"
	_svcd_ns
	shift 2
	_svcd_match_trigger "$_type" interface "$_iface" "$@"
	_svcd_ns_back
}

svcd_add_raw_trigger() {
	local _svcd_caller_ns _type="$1" _delay="$2"
	_svcd_ns
	shift 2
	json_add_array
	json_add_string "" "$_type"
	json_add_array
	json_add_array
	json_add_string "" run_script
	_svcd_add_array_data "$@"
	json_close_array
	json_close_array
	json_add_int "" "$_delay"
	json_close_array
	_svcd_ns_back
}

svcd_add_reload_trigger() {
	local _svcd_caller_ns _pkg
	_svcd_ns
	_svcd_script_name "$initscript"
	svcd_open_trigger
	for _pkg in "$@"; do
		_svcd_match_trigger config.change package "$_pkg" "/etc/init.d/$_svcd_name" reload
	done
	svcd_close_trigger
	_svcd_ns_back
}

svcd_add_reload_interface_trigger() {
	local _svcd_caller_ns
	_svcd_ns
	_svcd_script_name "$initscript"
	svcd_open_trigger
	_svcd_match_trigger "interface.*" interface "$1" "/etc/init.d/$_svcd_name" reload
	svcd_close_trigger
	_svcd_ns_back
}

# The validate array sits beside triggers; these work inside service_triggers.
svcd_open_validate() {
	local _svcd_caller_ns
	_svcd_ns
	json_select ..
	if json_is_a validate array; then
		json_select validate
	else
		json_add_array validate
	fi
	_svcd_ns_back
}

svcd_close_validate() {
	local _svcd_caller_ns
	_svcd_ns
	json_close_array
	json_select triggers
	_svcd_ns_back
}

svcd_add_validation() {
	local - _svcd_caller_ns
	_svcd_ns
	set -f
	# shellcheck disable=SC2048,SC2086
	set -- $*
	set +f
	svcd_open_validate
	"$@"
	svcd_close_validate
	_svcd_ns_back
}

# svcd_add_jail NAME [FLAG...]
svcd_add_jail() {
	local - _svcd_caller_ns _f
	_svcd_ns
	set -f
	# shellcheck disable=SC2048,SC2086
	set -- $*
	json_add_object jail
	json_add_string name "$1"
	[ $# -gt 0 ] && shift
	for _f in "$@"; do
		case $_f in
		log | hub | procfs | sysfs | ronly) json_add_boolean "$_f" 1 ;;
		esac
	done
	json_add_object mount
	json_close_object
	json_close_object
	_svcd_ns_back
}

# _svcd_jail_mounts MODE PATH...: PATH -> MODE in the open instance's jail.
_svcd_jail_mounts() {
	local - _svcd_caller_ns _mode="$1" _p _json_no_warning=1
	shift
	_svcd_ns
	set -f
	# shellcheck disable=SC2048,SC2086
	set -- $*
	if json_select jail; then
		if json_select mount; then
			for _p in "$@"; do
				json_add_string "$_p" "$_mode"
			done
			json_select ..
		fi
		json_select ..
	fi
	_svcd_ns_back
}

svcd_add_jail_mount() {
	_svcd_jail_mounts 0 "$@"
}

svcd_add_jail_mount_rw() {
	_svcd_jail_mounts 1 "$@"
}

# svcd_open_data / svcd_close_data: between them the script's json_add_*
# calls fill the data table of the open instance, or of the service when no
# instance is open.
svcd_open_data() {
	local _ns
	json_set_namespace svcd _ns
	_svcd_data_open=$((_svcd_data_open + 1))
	eval "_svcd_data_ns$_svcd_data_open=\$_ns"
	[ "$_svcd_data_open" = 1 ] && json_add_object data
	return 0
}

svcd_close_data() {
	local _ns
	[ "$_svcd_data_open" -gt 0 ] 2>/dev/null || return 1
	eval "_ns=\$_svcd_data_ns$_svcd_data_open"
	[ "$_svcd_data_open" = 1 ] && json_close_object
	_svcd_data_open=$((_svcd_data_open - 1))
	json_set_namespace "$_ns"
}

# svcd_add_mdns_service SERVICE PROTO PORT [TXT...]
svcd_add_mdns_service() {
	local _service="$1" _proto="$2" _port="$3"
	shift 3
	json_add_object "${_service}_$_port"
	json_add_string service "_$_service._$_proto.local"
	json_add_int port "$_port"
	if [ $# -gt 0 ]; then
		json_add_array txt
		_svcd_add_array_data "$@"
		json_close_array
	fi
	json_close_object
}

svcd_add_mdns() {
	svcd_open_data
	json_add_object mdns
	svcd_add_mdns_service "$@"
	json_close_object
	svcd_close_data
}

# svcd_running SERVICE [INSTANCE]: the manager reports the instance running.
# The query is built in a namespace of its own, so that neither the script's
# JSON nor an open description is touched.
svcd_running() {
	local _svcd_caller_ns _msg _state
	json_set_namespace svcdq _svcd_caller_ns
	json_init
	json_add_string name "$1"
	_msg=$(json_dump)
	json_cleanup
	_svcd_ns_back
	[ -n "$SVCD_DEBUG" ] && printf '%s\n' "$_msg" >&2
	_state=$(hub call service list "$_msg" 2>/dev/null |
		vevidoreri -e "@[\"$1\"].instances[\"${2:-instance1}\"].running" 2>/dev/null)
	[ "$_state" = true ]
}

# svcd_kill [SERVICE] [INSTANCE]: deletes the service, or one instance of it.
svcd_kill() {
	local _svcd_caller_ns _ret
	_svcd_ns
	json_init
	[ -n "$1" ] && json_add_string name "$1"
	[ -n "$2" ] && json_add_string instance "$2"
	_svcd_send delete
	_ret=$?
	_svcd_ns_back
	return $_ret
}

# svcd_send_signal SERVICE [INSTANCE|*] [SIGNAL]: the manager sends SIGHUP
# when no signal is given.
svcd_send_signal() {
	local _svcd_caller_ns _sig="$3" _ret
	case $_sig in
	[A-Z]*)
		if ! _sig=$(kill -l "$3" 2>/dev/null); then
			echo "svcd_send_signal: unknown signal '$3'" >&2
			return 1
		fi
		;;
	esac
	_svcd_ns
	json_init
	json_add_string name "$1"
	[ -n "$2" ] && [ "$2" != "*" ] && json_add_string instance "$2"
	if [ -n "$_sig" ] && ! json_add_int signal "$_sig"; then
		json_cleanup
		_svcd_ns_back
		return 1
	fi
	_svcd_send signal
	_ret=$?
	_svcd_ns_back
	return $_ret
}

svcd_set_config_changed() {
	local _svcd_caller_ns _ret
	_svcd_ns
	json_init
	json_add_string type config.change
	json_add_object data
	json_add_string package "$1"
	json_close_object
	_svcd_send event
	_ret=$?
	_svcd_ns_back
	return $_ret
}

# _qconf_declare PACKAGE TYPE "" SPEC...: the declaration that the validator
# prints for an empty section name (each text as it stands), added without a
# run of it. Status 1, with nothing added, where only that run splits the
# specs alike (a backslash, colons side by side or first) or where it
# refuses (no spec at all).
_qconf_declare() {
	local _pkg="$1" _type="$2" _s _t
	shift 3
	[ $# -gt 0 ] || return 1
	for _s in "$@"; do
		case $_s in *\\* | :* | *::*) return 1 ;; esac
	done
	json_add_object
	json_add_string package "$_pkg"
	json_add_string type "$_type"
	json_add_object data
	for _s in "$@"; do
		# A spec without a datatype declares nothing.
		case $_s in *:?*) ;; *) continue ;; esac
		_t=${_s#*:}
		json_add_string "${_s%%:*}" "${_t%%:*}"
	done
	json_close_object
	json_close_object
}

# qconf_validate_section PACKAGE TYPE NAME SPEC...: the validator's shell
# output, in which every value is quoted, sets one variable per option (or,
# with an empty NAME, adds the declaration to the open validate array).
qconf_validate_section() {
	local __qvs_out __qvs_ret
	[ $# -ge 3 ] && [ -z "$3" ] && _qconf_declare "$@" && return 0
	__qvs_out=$(/sbin/valcheck "$@" 2>/dev/null)
	__qvs_ret=$?
	eval "$__qvs_out"
	[ "$__qvs_ret" = 0 ] || /sbin/valcheck "$@" >/dev/null
	return "$__qvs_ret"
}

# qconf_load_validate PACKAGE TYPE NAME FUNCTION SPEC...: the options as
# variables local to this call, then FUNCTION NAME STATUS when given.
qconf_load_validate() {
	local __qvl_pkg="$1" __qvl_type="$2" __qvl_name="$3" __qvl_fn="$4" __qvl_spec __qvl_ret
	shift 4
	for __qvl_spec in "$@"; do
		__qvl_spec=${__qvl_spec%%:*}
		case $__qvl_spec in
		'' | [0-9]* | *[!A-Za-z0-9_]*) continue ;;
		esac
		local "$__qvl_spec"
	done
	qconf_validate_section "$__qvl_pkg" "$__qvl_type" "$__qvl_name" "$@"
	__qvl_ret=$?
	[ -n "$__qvl_fn" ] || return "$__qvl_ret"
	"$__qvl_fn" "$__qvl_name" "$__qvl_ret"
}

svcd_lock
