# dezuru-proto.sh: the protocol handler scripts' side of the daemon (sourced).
# Every value a script hands over (addresses, names, texts from a server or a
# peer) is passed to the JSON functions by reference: none is evaluated.

: "${DEZURU_MAIN_DIR:=/lib/dezuru}"
. /usr/share/vazavuz/shjson.sh
. "$DEZURU_MAIN_DIR/utils.sh"

PROTO_DEFAULT_OPTIONS="defaultroute peerdns metric"
N="
"

proto_config_add_int() { config_add_int "$@"; }
proto_config_add_string() { config_add_string "$@"; }
proto_config_add_boolean() { config_add_boolean "$@"; }
proto_config_add_array() { config_add_array "$@"; }

proto_config_add_defaults() {
	proto_config_add_boolean "defaultroute"
	proto_config_add_boolean "peerdns"
	proto_config_add_int "metric"
}

proto_add_dynamic_defaults() {
	[ -n "${defaultroute-}" ] && json_add_boolean defaultroute "$defaultroute"
	[ -n "${peerdns-}" ] && json_add_boolean peerdns "$peerdns"
	[ -n "${metric-}" ] && json_add_int metric "$metric"
	return 0
}

_proto_do_teardown() {
	json_load "$data" || return 1
	"proto_${1}_teardown" "$interface" "$ifname"
}

_proto_do_renew() {
	json_load "$data" || return 1
	"proto_${1}_renew" "$interface" "$ifname"
}

_proto_do_setup() {
	json_load "$data" || return 1
	_EXPORT_VAR=0
	_EXPORT_VARS=
	"proto_${1}_setup" "$interface" "$ifname"
}

_proto_name_ok() {
	case $1 in
	'' | *[!A-Za-z0-9_]*) return 1 ;;
	esac
}

proto_init_update() {
	local ifname="$1" up="$2" external="${3-}"
	PROTO_KEEP=0
	PROTO_INIT=1
	PROTO_TUNNEL_OPEN=
	PROTO_NESTED_OPEN=
	PROTO_IPADDR=
	PROTO_IP6ADDR=
	PROTO_ROUTE=
	PROTO_ROUTE6=
	PROTO_PREFIX6=
	PROTO_DNS=
	PROTO_DNS_SEARCH=
	PROTO_NEIGHBOR=
	PROTO_NEIGHBOR6=
	json_init
	json_add_int action 0
	[ -n "$ifname" ] && [ "$ifname" != "*" ] && json_add_string "ifname" "$ifname"
	json_add_boolean "link-up" "$up"
	[ $# -ge 3 ] && json_add_boolean "address-external" "$external"
	return 0
}

proto_set_keep() { PROTO_KEEP="$1"; }

proto_close_nested() {
	[ -n "$PROTO_NESTED_OPEN" ] && json_close_object
	PROTO_NESTED_OPEN=
}

proto_add_nested() {
	PROTO_NESTED_OPEN=1
	json_add_object "$1"
}

proto_add_tunnel() { proto_add_nested "tunnel"; }
proto_close_tunnel() { proto_close_nested; }
proto_add_data() { proto_add_nested "data"; }
proto_close_data() { proto_close_nested; }

# Words of the update lists: blank-separated, fields split at "/"; a value
# holding a blank or a "/" cannot be told apart from two, so it is refused.
_proto_word_ok() {
	case $1 in
	*[[:space:]]*) echo "proto: refused value with a blank: '$1'" >&2; return 1 ;;
	esac
}

_proto_fields_ok() {
	local __f
	for __f in "$@"; do
		_proto_word_ok "$__f" || return 1
		case $__f in */*) echo "proto: refused field with a '/': '$__f'" >&2; return 1 ;; esac
	done
}

proto_add_dns_server() {
	_proto_word_ok "$1" || return 1
	append PROTO_DNS "$1"
}

proto_add_dns_search() {
	_proto_word_ok "$1" || return 1
	append PROTO_DNS_SEARCH "$1"
}

proto_add_ipv4_address() {
	_proto_fields_ok "$1" "${2-}" "${3-}" "${4-}" || return 1
	append PROTO_IPADDR "$1/${2-}/${3-}/${4-}"
}

proto_add_ipv6_address() {
	_proto_fields_ok "$1" "${2-}" "${3-}" "${4-}" "${5-}" "${6-}" || return 1
	append PROTO_IP6ADDR "$1/${2-}/${3-}/${4-}/${5-}/${6-}"
}

proto_add_ipv4_neighbor() {
	_proto_fields_ok "$1" "${2-}" "${3-}" || return 1
	append PROTO_NEIGHBOR "$1/${2-}/${3-}"
}

proto_add_ipv6_neighbor() {
	_proto_fields_ok "$1" "${2-}" "${3-}" "${4-}" || return 1
	append PROTO_NEIGHBOR6 "$1/${2-}/${3-}/${4-}"
}

# TARGET MASK GATEWAY SOURCE METRIC
proto_add_ipv4_route() {
	_proto_fields_ok "$1" "${2-}" "${3-}" "${5-}" || return 1
	_proto_word_ok "${4-}" || return 1
	append PROTO_ROUTE "$1/${2-}/${3-}/${5-}///${4-}"
}

# TARGET MASK GATEWAY METRIC VALID SOURCE TABLE
proto_add_ipv6_route() {
	_proto_fields_ok "$1" "${2-}" "${3-}" "${4-}" "${5-}" "${7-}" || return 1
	_proto_word_ok "${6-}" || return 1
	append PROTO_ROUTE6 "$1/${2-}/${3-}/${4-}/${5-}/${7-}/${6-}"
}

proto_add_ipv6_prefix() {
	local prefix="$1" valid="${2-}" preferred="${3-}"
	_proto_word_ok "$prefix$valid$preferred" || return 1
	if [ -z "$valid" ]; then
		append PROTO_PREFIX6 "$prefix"
	else
		append PROTO_PREFIX6 "$prefix,${preferred:-$valid},$valid"
	fi
}

# _proto_field WORD N: the Nth "/" field of WORD into _pf (the last field of
# a route word keeps the rest).
_proto_split() {
	local __w="$1" __i=0
	_pf0= _pf1= _pf2= _pf3= _pf4= _pf5= _pf6=
	while [ $__i -lt "$2" ]; do
		case $__w in
		*/*) eval "_pf$__i=\${__w%%/*}"; __w=${__w#*/} ;;
		*) eval "_pf$__i=\$__w"; __w=; __i=$2; break ;;
		esac
		__i=$((__i + 1))
	done
	[ $__i -eq "$2" ] && eval "_pf$__i=\$__w"
	return 0
}

_proto_push_ipv4_addr() {
	_proto_split "$1" 3
	json_add_object ""
	json_add_string ipaddr "$_pf0"
	[ -n "$_pf1" ] && json_add_string mask "$_pf1"
	[ -n "$_pf2" ] && json_add_string broadcast "$_pf2"
	[ -n "$_pf3" ] && json_add_string ptp "$_pf3"
	json_close_object
}

_proto_push_ipv6_addr() {
	_proto_split "$1" 5
	json_add_object ""
	json_add_string ipaddr "$_pf0"
	[ -n "$_pf1" ] && json_add_string mask "$_pf1"
	[ -n "$_pf2" ] && json_add_int preferred "$_pf2"
	[ -n "$_pf3" ] && json_add_int valid "$_pf3"
	[ -n "$_pf4" ] && json_add_boolean offlink "$_pf4"
	[ -n "$_pf5" ] && json_add_string class "$_pf5"
	json_close_object
}

_proto_push_route() {
	_proto_split "$1" 6
	json_add_object ""
	json_add_string target "$_pf0"
	json_add_string netmask "$_pf1"
	[ -n "$_pf2" ] && json_add_string gateway "$_pf2"
	[ -n "$_pf3" ] && json_add_int metric "$_pf3"
	[ -n "$_pf4" ] && json_add_int valid "$_pf4"
	[ -n "$_pf6" ] && json_add_string source "$_pf6"
	[ -n "$_pf5" ] && json_add_string table "$_pf5"
	json_close_object
}

_proto_push_neighbor() {
	_proto_split "$1" 3
	json_add_object ""
	json_add_string ipaddr "$_pf0"
	[ -n "$_pf1" ] && json_add_string mac "$_pf1"
	[ -n "$_pf2" ] && json_add_boolean proxy "$_pf2"
	json_close_object
}

_proto_push_neighbor6() {
	_proto_split "$1" 4
	json_add_object ""
	json_add_string ipaddr "$_pf0"
	[ -n "$_pf1" ] && json_add_string mac "$_pf1"
	[ -n "$_pf2" ] && json_add_boolean proxy "$_pf2"
	[ -n "$_pf3" ] && json_add_boolean router "$_pf3"
	json_close_object
}

_proto_push_string() { json_add_string "" "$1"; }

# _proto_push NAME LIST FUNCTION: the array NAME of LIST's words, when any.
_proto_push() {
	local __w
	[ -n "$2" ] || return 0
	json_add_array "$1"
	set -f
	for __w in $2; do
		"$3" "$__w"
	done
	set +f
	json_close_array
}

_proto_notify() {
	local interface="$1" options="${2-}"
	json_add_string "interface" "$interface"
	hub $options call network.interface notify_proto "$(json_dump)"
}

proto_send_update() {
	local interface="$1"
	proto_close_nested
	json_add_boolean keep "${PROTO_KEEP:-0}"
	_proto_push ipaddr "$PROTO_IPADDR" _proto_push_ipv4_addr
	_proto_push ip6addr "$PROTO_IP6ADDR" _proto_push_ipv6_addr
	_proto_push routes "$PROTO_ROUTE" _proto_push_route
	_proto_push routes6 "$PROTO_ROUTE6" _proto_push_route
	_proto_push ip6prefix "$PROTO_PREFIX6" _proto_push_string
	_proto_push dns "$PROTO_DNS" _proto_push_string
	_proto_push dns_search "$PROTO_DNS_SEARCH" _proto_push_string
	_proto_push neighbor "$PROTO_NEIGHBOR" _proto_push_neighbor
	_proto_push neighbor6 "$PROTO_NEIGHBOR6" _proto_push_neighbor6
	_proto_notify "$interface"
}

# proto_export VAR=VALUE: recorded for the next proto_run_command.
proto_export() {
	local __n="VAR${_EXPORT_VAR:-0}"
	export "$__n=$1"
	_EXPORT_VAR=$((${_EXPORT_VAR:-0} + 1))
	append _EXPORT_VARS "$__n"
}

proto_run_command() {
	local interface="$1" __v __t
	shift
	json_init
	json_add_int action 1
	json_add_array command
	for __v in "$@"; do
		json_add_string "" "$__v"
	done
	json_close_array
	if [ -n "${_EXPORT_VARS-}" ]; then
		json_add_array env
		for __v in $_EXPORT_VARS; do
			eval "__t=\${$__v}"
			json_add_string "" "$__t"
		done
		json_close_array
	fi
	_proto_notify "$interface"
}

proto_kill_command() {
	local interface="$1"
	json_init
	json_add_int action 2
	[ -n "${2-}" ] && json_add_int signal "$2"
	_proto_notify "$interface"
}

proto_notify_error() {
	local interface="$1" __v
	shift
	json_init
	json_add_int action 3
	json_add_array error
	for __v in "$@"; do
		json_add_string "" "$__v"
	done
	json_close_array
	_proto_notify "$interface"
}

proto_block_restart() {
	json_init
	json_add_int action 4
	_proto_notify "$1"
}

proto_set_available() {
	json_init
	json_add_int action 5
	json_add_boolean "available" "$2"
	_proto_notify "$1"
}

proto_add_host_dependency() {
	(
		json_init
		json_add_int action 6
		json_add_string host "${2-}"
		[ -n "${3-}" ] && json_add_string ifname "$3"
		_proto_notify "$1" -S
	) >/dev/null 2>&1
}

proto_setup_failed() {
	json_init
	json_add_int action 7
	_proto_notify "$1"
}

init_proto() {
	proto="$1"
	shift
	cmd="$1"
	shift
	case $cmd in
	dump)
		add_protocol() {
			_proto_name_ok "$1" || return 1
			no_device=0
			no_proto_task=0
			available=0
			renew_handler=0
			teardown_on_l3_link_down=0
			lasterror=0
			add_default_handler "proto_$1_init_config"
			json_init
			json_add_string "name" "$1"
			json_add_array "config"
			"proto_$1_init_config"
			json_close_array
			json_add_boolean "no-device" "$no_device"
			json_add_boolean "no-proto-task" "$no_proto_task"
			json_add_boolean "available" "$available"
			json_add_boolean "renew-handler" "$renew_handler"
			json_add_boolean "lasterror" "$lasterror"
			json_add_boolean "teardown-on-l3-link-down" "$teardown_on_l3_link_down"
			json_dump
		}
		;;
	setup | teardown | renew)
		interface="$1"
		shift
		data="$1"
		shift
		ifname="${1-}"
		add_protocol() {
			[ "$proto" = "$1" ] || return 0
			_proto_name_ok "$1" || return 1
			case $cmd in
			setup) _proto_do_setup "$1" ;;
			teardown) _proto_do_teardown "$1" ;;
			renew) _proto_do_renew "$1" ;;
			esac
		}
		;;
	esac
}
