# Board description writer: the boarddef_ vocabulary of the board scripts (sourced, never run).
#
# A board script calls board_config_update, describes the board with the
# boarddef_ functions and ends with board_config_flush, which replaces $CFG.
# Every function starts and ends with the top of the JSON object selected.
# Values reach the JSON functions as arguments only, never through eval.

. /lib/functions.sh
. /usr/share/vazavuz/shjson.sh

# json_select_object NAME / json_select_array NAME: enter the member,
# creating it empty first when it does not exist.
json_select_object() {
	local _json_no_warning=1
	json_select "$1" || json_add_object "$1"
}

json_select_array() {
	local _json_no_warning=1
	json_select "$1" || json_add_array "$1"
}

# _sysinfo_get VAR NAME: the first line of /tmp/sysinfo/NAME, when it is a file.
_sysinfo_get() {
	[ -f "/tmp/sysinfo/$2" ] || return 1
	{ IFS= read -r "$1" || :; } <"/tmp/sysinfo/$2"
}

# _board_state: in _board_fp, a text that differs whenever the held
# description does (every node of the JSON state with its members' types and
# values, each text after its length).
_board_state() {
	local _n=1 _s _k _t _v IFS=' '
	eval "_s=\${${_json_ns}_SEQ:-0}"
	_board_fp=$_s
	while [ "$_n" -le "$_s" ]; do
		eval "_k=\${${_json_ns}_K_$_n-} _v=\${${_json_ns}_Y_$_n-}"
		_board_fp="$_board_fp|$_n ${#_v}:$_v ${#_k}:$_k"
		for _t in $_k; do
			eval "_v=\${${_json_ns}_T_$_n$_t}:\${${_json_ns}_V_$_n$_t}"
			_board_fp="$_board_fp ${#_v}:$_v"
		done
		_n=$((_n + 1))
	done
}

# board_config_update: the description so far ($CFG, when not empty), with
# a model taken from the board identity files when it has none yet. Fails
# when $CFG cannot be read, so that a script never replaces a description it
# could not load.
board_config_update() {
	local _t _v
	json_init
	_board_loaded=
	if [ -s "$CFG" ]; then
		json_load_file "$CFG" || {
			echo "board_config_update: cannot read $CFG" >&2
			return 1
		}
		_board_state
		_board_loaded=$_board_fp
	fi
	json_get_type _t model
	[ "$_t" = object ] && return 0
	json_select_object model
	_sysinfo_get _v board_name && json_add_string id "$_v"
	_sysinfo_get _v model && json_add_string name "$_v"
	json_select
}

# board_config_flush: writes the description, indented, to a new file beside
# $CFG and renames it over $CFG once it is on disk, so that a reader sees the
# old description or the new one, never a part; nothing when the description
# is the one board_config_update loaded.
board_config_flush() {
	local _dir=. _tmp
	# A script that described nothing new leaves the file as it is.
	if [ -n "$_board_loaded" ] && [ -s "$CFG" ]; then
		_board_state
		[ "$_board_fp" = "$_board_loaded" ] && return 0
	fi
	case $CFG in */*) _dir=${CFG%/*} ;; esac
	_tmp=$(mktemp "$_dir/.board.json.XXXXXX") || {
		echo "board_config_flush: cannot create a file beside $CFG" >&2
		return 1
	}
	if json_dump -i >"$_tmp" && chmod 644 "$_tmp" && sync "$_tmp" && mv -f "$_tmp" "$CFG"; then
		return 0
	fi
	echo "board_config_flush: cannot write $CFG" >&2
	rm -f "$_tmp"
	return 1
}

# _boarddef_value KEY VALUE: "true"/"false" as booleans, a single digit as
# an integer, anything else as a string, in the selected object.
_boarddef_value() {
	case $2 in
	true) json_add_boolean "$1" 1 ;;
	false) json_add_boolean "$1" 0 ;;
	[0-9]) json_add_int "$1" "$2" ;;
	*) json_add_string "$1" "$2" ;;
	esac
}

boarddef_set_board_id() {
	json_select_object model
	json_add_string id "$1"
	json_select
}

boarddef_set_model_name() {
	json_select_object model
	json_add_string name "$1"
	json_select
}

# boarddef_set_interface ROLE [OPTION VALUE]...
boarddef_set_interface() {
	local _role=$1 _opt _val _proto
	[ -n "$_role" ] || return 0
	shift
	json_select_object network
	json_select_object "$_role"
	while [ $# -ge 2 ]; do
		_opt=$1 _val=$2
		[ -n "$_opt" ] && [ -n "$_val" ] || break
		json_add_string "$_opt" "$_val"
		shift 2
	done
	if ! json_get_var _proto protocol; then
		case $_role in
		lan) _proto=static ;;
		wan) _proto=dhcp ;;
		*) _proto=none ;;
		esac
		json_add_string protocol "$_proto"
	fi
	json_select
}

boarddef_set_interface_lan() {
	boarddef_set_interface lan ifname "$1" protocol "${2:-static}"
}

boarddef_set_interface_wan() {
	boarddef_set_interface wan ifname "$1" protocol "${2:-dhcp}"
}

boarddef_set_interfaces_lan_wan() {
	boarddef_set_interface_lan "$1"
	boarddef_set_interface_wan "$2"
}

# boarddef_set_interface_macaddr ROLE MAC: an empty role or MAC stores nothing.
boarddef_set_interface_macaddr() {
	[ -n "$1" ] && [ -n "$2" ] || return 0
	json_select_object network
	json_select_object "$1"
	json_add_string macaddr "$2"
	json_select
}

# _boarddef_ifname_add ROLE DEVICE: the role's ifname with the device added
# unless it is already one of its words.
_boarddef_ifname_add() {
	local _ifname= _json_no_warning=1
	if json_select network && json_select "$1"; then
		json_get_var _ifname ifname
	fi
	json_select
	case " $_ifname " in
	*" $2 "*) ;;
	*) _ifname=${_ifname:+$_ifname }$2 ;;
	esac
	boarddef_set_interface "$1" ifname "$_ifname"
}

# boarddef_add_switch NAME [SPEC]...: SPEC is a CPU port N[t|u]@DEVICE, a
# port N:ROLE or a labelled port N:ROLE:INDEX; anything else is skipped.
# Consecutive ports of one role make one VLAN, numbered by its place in
# roles; each VLAN goes to the CPU ports in turn and its device to the
# role's ifname. Ports given again for a switch replace its ports and roles.
boarddef_add_switch() {
	local _sw=$1 _spec _num _flag _dev _role _index _prev= _n
	local _nports=0 _ncpu=0 _nroles=0 _c _ports _tag _unt
	shift
	json_select_object switch
	json_select_object "$_sw"
	json_add_boolean enable 1
	json_add_boolean reset 1

	for _spec in "$@"; do
		_num= _flag= _dev= _role= _index=
		case $_spec in
		*@*)
			_num=${_spec%%@*} _dev=${_spec#*@}
			case $_num in
			*t) _flag=t _num=${_num%t} ;;
			*u) _flag=u _num=${_num%u} ;;
			esac
			;;
		*:*:*)
			_num=${_spec%%:*} _role=${_spec#*:}
			_index=${_role#*:} _role=${_role%%:*}
			case $_index in '' | *[!0-9]*) continue ;; esac
			;;
		*:*) _num=${_spec%%:*} _role=${_spec#*:} ;;
		*) continue ;;
		esac
		case $_num in '' | *[!0-9]*) continue ;; esac
		[ -n "$_dev$_role" ] || continue

		if [ "$_nports" = 0 ]; then
			json_add_array ports
		else
			json_select ports
		fi
		json_add_object ""
		json_add_int num "$_num"
		_nports=$((_nports + 1))
		if [ -n "$_dev" ]; then
			json_add_string device "$_dev"
			[ "$_flag" = t ] && _tag=1 || _tag=0
			[ "$_flag" = u ] && _unt=1 || _unt=0
			json_add_boolean need_tag "$_tag"
			json_add_boolean want_untag "$_unt"
			eval "_cpu_num_$_ncpu=\$_num _cpu_dev_$_ncpu=\$_dev _cpu_tagged_$_ncpu=1"
			[ "$_unt" = 1 ] && [ "$_tag" = 0 ] && eval "_cpu_tagged_$_ncpu=0"
			_ncpu=$((_ncpu + 1))
		else
			json_add_string role "$_role"
			[ -n "$_index" ] && json_add_int index "$_index"
			# CPU ports carry no role and leave the run of roles alone.
			if [ "$_nroles" -gt 0 ] && [ "$_role" = "$_prev" ]; then
				eval "_role_ports_$_nroles=\"\$_role_ports_$_nroles \$_num\""
			else
				_nroles=$((_nroles + 1))
				eval "_role_name_$_nroles=\$_role _role_ports_$_nroles=\$_num"
			fi
			_prev=$_role
		fi
		json_close_object
		json_select ..
	done

	# Without a CPU port a VLAN has no device to carry it: the roles keep
	# their ports only.
	_n=1
	while [ "$_n" -le "$_nroles" ]; do
		eval "_role=\$_role_name_$_n _ports=\$_role_ports_$_n"
		_dev=
		if [ "$_ncpu" -gt 0 ]; then
			_c=$(((_n - 1) % _ncpu))
			eval "_num=\$_cpu_num_$_c _dev=\$_cpu_dev_$_c _tag=\$_cpu_tagged_$_c"
			if [ "$_tag" = 1 ]; then
				_ports="$_ports ${_num}t" _dev=$_dev.$_n
			else
				_ports="$_ports $_num"
			fi
		fi
		if [ "$_n" = 1 ]; then
			json_add_array roles
		else
			json_select roles
		fi
		json_add_object ""
		json_add_string role "$_role"
		json_add_string ports "$_ports"
		[ -n "$_dev" ] && json_add_string device "$_dev"
		json_close_object
		json_select ..
		eval "_role_dev_$_n=\$_dev"
		_n=$((_n + 1))
	done
	json_select

	_n=1
	while [ "$_n" -le "$_nroles" ]; do
		eval "_role=\$_role_name_$_n _dev=\$_role_dev_$_n"
		[ -n "$_dev" ] && _boarddef_ifname_add "$_role" "$_dev"
		unset "_role_name_$_n" "_role_ports_$_n" "_role_dev_$_n"
		_n=$((_n + 1))
	done
	_n=0
	while [ "$_n" -lt "$_ncpu" ]; do
		unset "_cpu_num_$_n" "_cpu_dev_$_n" "_cpu_tagged_$_n"
		_n=$((_n + 1))
	done
}

# boarddef_add_switch_attr SWITCH KEY VALUE
boarddef_add_switch_attr() {
	json_select_object switch
	json_select_object "$1"
	_boarddef_value "$2" "$3"
	json_select
}

# boarddef_add_switch_port_attr SWITCH PORT KEY VALUE: into attr of every
# port entry with that number.
boarddef_add_switch_port_attr() {
	local _k _keys _num _json_no_warning=1
	if json_select switch && json_select "$1" && json_select ports; then
		json_get_keys _keys
		for _k in $_keys; do
			json_select "$_k" || continue
			if json_get_var _num num && [ "$_num" = "$2" ]; then
				json_select_object attr
				_boarddef_value "$3" "$4"
				json_select ..
			fi
			json_select ..
		done
	fi
	json_select
}

# boarddef_set_ar8xxx_switch_mib SWITCH TYPE INTERVAL
boarddef_set_ar8xxx_switch_mib() {
	json_select_object switch
	json_select_object "$1"
	json_add_int ar8xxx_mib_type "$2"
	json_add_int ar8xxx_mib_poll_interval "$3"
	json_select
}

# boarddef_add_atm_bridge VPI VCI ENCAPS PAYLOAD NAMEPREFIX
boarddef_add_atm_bridge() {
	json_select_object dsl
	json_add_object atmbridge
	json_add_int vpi "$1"
	json_add_int vci "$2"
	json_add_string encaps "$3"
	json_add_string payload "$4"
	json_add_string nameprefix "$5"
	json_select
}

# boarddef_add_adsl_modem ANNEX FIRMWARE
boarddef_add_adsl_modem() {
	json_select_object dsl
	json_add_object modem
	json_add_string type adsl
	json_add_string annex "$1"
	json_add_string firmware "$2"
	json_select
}

# boarddef_add_vdsl_modem ANNEX TONE XFER_MODE
boarddef_add_vdsl_modem() {
	json_select_object dsl
	json_add_object modem
	json_add_string type vdsl
	json_add_string annex "$1"
	json_add_string tone "$2"
	json_add_string xfer_mode "$3"
	json_select
}

# boarddef_set_rssimon DEVICE [REFRESH [THRESHOLD]]
boarddef_set_rssimon() {
	json_select_object rssimon
	json_add_object "$1"
	[ -n "$2" ] && json_add_int refresh "$2"
	[ -n "$3" ] && json_add_int threshold "$3"
	json_select
}

# boarddef_add_gpio_switch KEY NAME PIN [DEFAULT]
boarddef_add_gpio_switch() {
	json_select_object gpioswitch
	json_add_object "$1"
	json_add_string name "$2"
	json_add_int pin "$3"
	json_add_int default "${4:-0}"
	json_select
}

boarddef_set_hostname() {
	json_select_object system
	json_add_string hostname "$1"
	json_select
}

# boarddef_set_ntpserver SERVER...: appended to those already listed.
boarddef_set_ntpserver() {
	local _s
	json_select_object system
	json_select_array ntpserver
	for _s in "$@"; do
		json_add_string "" "$_s"
	done
	json_select
}

# _boarddef_led KEY NAME SYSFS: a fresh entry for the LED, left selected.
_boarddef_led() {
	json_select_object led
	json_add_object "$1"
	json_add_string name "$2"
	json_add_string sysfs "$3"
}

boarddef_set_led_default() {
	_boarddef_led "$1" "$2" "$3"
	json_add_string default "$4"
	json_select
}

# boarddef_set_led_gpio KEY NAME SYSFS GPIO [INVERTED]
boarddef_set_led_gpio() {
	_boarddef_led "$1" "$2" "$3"
	json_add_string trigger ""
	json_add_string type gpio
	json_add_int gpio "$4"
	json_add_boolean inverted "${5:-0}"
	json_select
}

boarddef_set_led_ide() {
	_boarddef_led "$1" "$2" "$3"
	json_add_string trigger ide-disk
	json_select
}

boarddef_set_led_ataport() {
	_boarddef_led "$1" "$2" "$3"
	json_add_string trigger "ata$4"
	json_select
}

# boarddef_set_led_netdev KEY NAME SYSFS DEVICE [MODE]
boarddef_set_led_netdev() {
	_boarddef_led "$1" "$2" "$3"
	json_add_string type netdev
	json_add_string device "$4"
	json_add_string mode "${5:-link tx rx}"
	json_select
}

# _boarddef_led_blink KIND KEY NAME SYSFS ON OFF
_boarddef_led_blink() {
	_boarddef_led "$2" "$3" "$4"
	json_add_string type "$1"
	json_add_string trigger "$1"
	json_add_int delayon "$5"
	json_add_int delayoff "$6"
	json_select
}

boarddef_set_led_timer() { _boarddef_led_blink timer "$@"; }
boarddef_set_led_oneshot() { _boarddef_led_blink oneshot "$@"; }

boarddef_set_led_portstate() {
	_boarddef_led "$1" "$2" "$3"
	json_add_string trigger port_state
	json_add_string type portstate
	json_add_string port_state "$4"
	json_select
}

# boarddef_set_led_rssi KEY NAME SYSFS IFACE MINQ MAXQ [OFFSET [FACTOR]]
boarddef_set_led_rssi() {
	_boarddef_led "$1" "$2" "$3"
	json_add_string type rssi
	json_add_string iface "$4"
	json_add_string minq "$5"
	json_add_string maxq "$6"
	json_add_string offset "${7:-0}"
	json_add_string factor "${8:-1}"
	json_select
}

# boarddef_set_led_switch KEY NAME SYSFS TRIGGER PORT_MASK [SPEED_MASK [MODE]]
boarddef_set_led_switch() {
	_boarddef_led "$1" "$2" "$3"
	json_add_string trigger "$4"
	json_add_string type switch
	json_add_string mode "$7"
	json_add_string port_mask "$5"
	json_add_string speed_mask "$6"
	json_select
}

boarddef_set_led_usbdev() {
	_boarddef_led "$1" "$2" "$3"
	json_add_string type usb
	json_add_string device "$4"
	json_select
}

boarddef_set_led_usbhost() {
	_boarddef_led "$1" "$2" "$3"
	json_add_string trigger usb-host
	json_select
}

# boarddef_set_led_usbport KEY NAME SYSFS PORT...
boarddef_set_led_usbport() {
	local _p
	_boarddef_led "$1" "$2" "$3"
	shift 3
	json_add_string type usbport
	json_add_array ports
	for _p in "$@"; do
		json_add_string "" "$_p"
	done
	json_select
}

boarddef_set_led_wlan() {
	_boarddef_led "$1" "$2" "$3"
	json_add_string trigger "$4"
	json_select
}
