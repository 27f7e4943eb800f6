# dezuru-wireless.sh: the wireless driver scripts' side of the daemon (sourced).
# A driver defines drv_<name>_init_device_config, drv_<name>_init_iface_config,
# drv_<name>_setup, drv_<name>_teardown and drv_<name>_cleanup, then calls
#   init_wireless_driver "$@"
#   add_driver <name>
# The daemon hands the radio's description over on standard input, never on
# the command line: it carries the keys. Values from the description are
# only ever passed to the JSON functions by reference.

: "${DEZURU_MAIN_DIR:=/lib/dezuru}"
. /usr/share/vazavuz/shjson.sh
. "$DEZURU_MAIN_DIR/utils.sh"

_wdev_name_ok() {
	case $1 in
	'' | *[!A-Za-z0-9_]*) echo "wireless: invalid driver name '$1'" >&2; return 1 ;;
	esac
}

# The channel settings of the radio's "config": channel, auto_channel,
# hwmode, enable_ht and htmode as shell variables and in the description.
_wdev_prepare_channel() {
	json_select config || return 1
	json_get_vars channel hwmode htmode
	auto_channel=0
	enable_ht=0
	case ${channel:-} in
	'' | 0 | auto)
		channel=0
		auto_channel=1
		;;
	*[!0-9]*)
		json_select ..
		wireless_setup_failed INVALID_CHANNEL
		return 1
		;;
	esac
	hwmode=${hwmode#11}
	case $hwmode in
	n*)
		enable_ht=1
		hwmode=${hwmode#n}
		case ${htmode:-} in
		HT20 | HT40+ | HT40-) ;;
		*) htmode= ;;
		esac
		;;
	esac
	case $hwmode in
	a | b | g | ad) ;;
	*)
		if [ "$channel" -gt 14 ]; then
			hwmode=a
		else
			hwmode=g
		fi
		;;
	esac
	json_add_int channel "$channel"
	json_add_boolean auto_channel "$auto_channel"
	json_add_string hwmode "$hwmode"
	json_add_string htmode "$htmode"
	json_add_boolean enable_ht "$enable_ht"
	json_select ..
}

_wdev_do_action() {
	json_load "$__wdev_data" || { echo "wireless: the description does not parse" >&2; return 1; }
	unset __wdev_data
	_wdev_prepare_channel || return 1
	"drv_${1}_${__wdev_cmd}" "$__dezuru_device"
}

# init_wireless_driver NAME CMD [RADIO [JSON]]
init_wireless_driver() {
	__wdev_driver="$1"
	__wdev_cmd="$2"
	case $__wdev_cmd in
	dump)
		add_driver() {
			_wdev_name_ok "$1" || return 1
			add_default_handler "drv_$1_cleanup"
			add_default_handler "drv_$1_init_device_config"
			add_default_handler "drv_$1_init_iface_config"
			"drv_$1_cleanup"
			json_init
			json_add_string name "$1"
			json_add_array device
			config_add_string channel hwmode htmode noscan
			"drv_$1_init_device_config"
			json_close_array
			json_add_array iface
			config_add_string mode ssid encryption 'key:wpakey'
			"drv_$1_init_iface_config"
			json_close_array
			json_dump
		}
		;;
	setup | teardown)
		export __dezuru_device="${3-}"
		if [ $# -ge 4 ]; then
			__wdev_data="$4"
		else
			__wdev_data=$(cat)
			exec </dev/null
		fi
		add_driver() {
			[ "$__wdev_driver" = "$1" ] || return 0
			_wdev_name_ok "$1" || return 1
			_wdev_do_action "$1"
		}
		;;
	*)
		add_driver() { return 0; }
		;;
	esac
}

# _wdev_notify: sends the message built in the WDEVNOTIFY namespace; the
# message goes on standard input, so no value reaches a command line.
_wdev_notify() {
	local __r
	json_dump | hub ${__wdev_hub_options:-} call network.wireless notify -
	__r=$?
	json_set_namespace "$__wdev_oldns"
	return $__r
}

# _wdev_msg COMMAND [INTERFACE]: starts a notify message, "data" open.
_wdev_msg() {
	json_set_namespace WDEVNOTIFY __wdev_oldns
	json_init
	json_add_int command "$1"
	json_add_string device "$__dezuru_device"
	[ -n "${2-}" ] && json_add_string interface "$2"
	json_add_object data
}

# _wdev_pairs KEY=VALUE...: string members of the open table.
_wdev_pairs() {
	local __p
	for __p in "$@"; do
		case $__p in
		*=*) json_add_string "${__p%%=*}" "${__p#*=}" ;;
		esac
	done
}

# wireless_add_vif NAME IFNAME [KEY=VALUE...]
wireless_add_vif() {
	local __name="$1" __ifname="$2"
	shift 2
	_wdev_msg 1 "$__name"
	json_add_string ifname "$__ifname"
	_wdev_pairs "$@"
	json_close_object
	_wdev_notify
}

wireless_set_up() {
	_wdev_msg 0
	json_close_object
	_wdev_notify
}

# wireless_set_data [KEY=VALUE...]
wireless_set_data() {
	_wdev_msg 1
	_wdev_pairs "$@"
	json_close_object
	_wdev_notify
}

# wireless_add_process PID EXE [REQUIRED]
wireless_add_process() {
	local __pid="$1" __exe="$2" __req="${3:-0}" __real
	[ -L "$__exe" ] && __exe=$(readlink -f "$__exe")
	__real=$(readlink "/proc/$__pid/exe" 2>/dev/null)
	[ "$__real" = "$__exe" ] ||
		echo "WARNING (wireless_add_process): executable path $__exe does not match process $__pid path ($__real)"
	_wdev_msg 2
	json_add_int pid "$__pid"
	json_add_string exe "$__exe"
	json_add_boolean required "$__req"
	json_close_object
	_wdev_notify
}

# wireless_process_kill_all [SIGNAL]
wireless_process_kill_all() {
	_wdev_msg 3
	[ -n "${1-}" ] && json_add_int signal "$1"
	json_close_object
	_wdev_notify
}

# wireless_set_retry N
wireless_set_retry() {
	_wdev_msg 4
	json_add_int retry "$1"
	json_close_object
	_wdev_notify
}

# wireless_setup_vif_failed ERROR: for the interface in $name.
wireless_setup_vif_failed() {
	echo "Interface ${name-} setup failed: $1"
}

wireless_setup_failed() {
	echo "Device setup failed: $1"
	wireless_set_retry 0
}

# prepare_key_wep KEY: the key in hexadecimal.
prepare_key_wep() {
	local key="$1"
	case $key in
	*[!0-9A-Fa-f]*) ;;
	*)
		case ${#key} in
		10 | 26) echo "$key"; return 0 ;;
		esac
		;;
	esac
	key=${key#s:}
	printf '%s' "$key" | hexdump -ve '1/1 "%02x"'
	echo
}

# wireless_vif_parse_encryption: wpa_cipher, wpa, wpa_pairwise and auth_type
# from $encryption (and $auth_type for WEP).
wireless_vif_parse_encryption() {
	encryption=${encryption:-none}
	case $encryption in
	*tkip+aes | *tkip+ccmp | *aes+tkip | *ccmp+tkip) wpa_cipher="CCMP TKIP" ;;
	*tkip) wpa_cipher="TKIP" ;;
	*gcmp) wpa_cipher="GCMP" ;;
	*) wpa_cipher="CCMP" ;;
	esac
	[ "${enable_ht:-0}" = 1 ] && [ "$wpa_cipher" = TKIP ] && wpa_cipher="CCMP TKIP"
	case $encryption in
	wpa2* | wpa3* | *psk2* | psk3* | sae* | owe*) wpa=2 ;;
	wpa*mixed* | *psk*mixed*) wpa=3 ;;
	wpa* | *psk*) wpa=1 ;;
	*) wpa=0; wpa_cipher= ;;
	esac
	wpa_pairwise="$wpa_cipher"
	case $encryption in
	owe*) auth_type=owe ;;
	wpa3-mixed*) auth_type=eap-eap192 ;;
	wpa3*) auth_type=eap192 ;;
	psk3-mixed* | sae-mixed*) auth_type=psk-sae ;;
	psk3* | sae*) auth_type=sae ;;
	*psk*) auth_type=psk ;;
	*wpa* | *8021x*) auth_type=eap ;;
	*wep*)
		auth_type=wep
		case $encryption in
		*shared*) auth_mode_open=0; auth_mode_shared=1 ;;
		*mixed*) auth_mode_open=1; auth_mode_shared=1 ;;
		*) auth_mode_open=1; auth_mode_shared=0 ;;
		esac
		;;
	*) auth_type= ;;
	esac
}

_wdev_in_list() {
	local __w
	for __w in $2; do
		[ "$__w" = "$1" ] && return 0
	done
	return 1
}

# for_each_interface [TYPES] COMMAND: COMMAND INDEX for every interface of
# "interfaces" (only those whose mode is one of TYPES, when given).
for_each_interface() {
	local __types="" __cmd __idx __list __mode __bridge __isolate __m2u
	if [ $# -ge 2 ]; then
		__types="$1"
		shift
	fi
	__cmd="$1"
	json_select interfaces || return 0
	json_get_keys __list
	json_select ..
	for __idx in $__list; do
		if [ -n "$__types" ]; then
			json_select interfaces "$__idx"
			json_get_vars bridge:"" multicast_to_unicast:""
			__bridge=$bridge __m2u=$multicast_to_unicast
			json_select config
			json_get_vars mode:"" isolate:0
			__mode=$mode __isolate=$isolate
			if ! _wdev_in_list "$__mode" "$__types"; then
				json_select
				continue
			fi
			[ -n "$__bridge" ] && [ "$__isolate" -le 0 ] 2>/dev/null && [ "$__m2u" != 0 ] &&
				json_add_boolean isolate 1
			json_select
		fi
		"$__cmd" "$__idx"
	done
}
