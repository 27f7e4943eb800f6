#!/bin/sh
# The PPP protocols: "ppp" on a serial device, "pppoe", and "pppoa"/"pptp" where their pppd plug-ins exist.

[ -x /usr/sbin/pppd ] || exit 0

[ -n "$INCLUDE_ONLY" ] || {
	. /lib/functions.sh
	. ../dezuru-proto.sh
	. /lib/functions/network.sh
	init_proto "$@"
}

ppp_select_ipaddr() {
	local subnets="$1" res cur
	set -f
	for cur in $subnets; do
		if [ -z "$res" ]; then
			res="$cur"
		else
			local rmask="${res##*/}" cmask="${cur##*/}"
			[ "$cmask" != 32 ] && { [ "$cmask" -gt "$rmask" ] || [ "$rmask" = 32 ]; } && res="$cur"
		fi
	done
	set +f
	echo "${res%/*}"
}

ppp_exitcode_tostring() {
	case "$1" in
	0) echo OK ;;
	1) echo FATAL_ERROR ;;
	2) echo OPTION_ERROR ;;
	3) echo NOT_ROOT ;;
	4) echo NO_KERNEL_SUPPORT ;;
	5) echo USER_REQUEST ;;
	6) echo LOCK_FAILED ;;
	7) echo OPEN_FAILED ;;
	8) echo CONNECT_FAILED ;;
	9) echo PTYCMD_FAILED ;;
	10) echo NEGOTIATION_FAILED ;;
	11) echo PEER_AUTH_FAILED ;;
	12) echo IDLE_TIMEOUT ;;
	13) echo CONNECT_TIME ;;
	14) echo CALLBACK ;;
	15) echo PEER_DEAD ;;
	16) echo HANGUP ;;
	17) echo LOOPBACK ;;
	18) echo INIT_FAILED ;;
	19) echo AUTH_TOPEER_FAILED ;;
	20) echo TRAFFIC_LIMIT ;;
	21) echo CNID_AUTH_FAILED ;;
	*) echo UNKNOWN_ERROR ;;
	esac
}

ppp_generic_init_config() {
	proto_config_add_string username
	proto_config_add_string password
	proto_config_add_string keepalive
	proto_config_add_boolean keepalive_adaptive
	proto_config_add_int demand
	proto_config_add_string pppd_options
	proto_config_add_string 'connect:file'
	proto_config_add_string 'disconnect:file'
	[ -e /proc/sys/net/ipv6 ] && proto_config_add_string ipv6
	proto_config_add_boolean authfail
	proto_config_add_int mtu
	proto_config_add_string pppname
	proto_config_add_string unnumbered
	proto_config_add_boolean persist
	proto_config_add_int maxfail
	proto_config_add_int holdoff
}

# The secret goes to pppd in an options file only root can read, never on
# its command line; the file's text is quoted for pppd's option parser.
ppp_secret_file() {
	local file="/var/run/ppp-$1.secret" pw
	pw=$(printf '%s' "$2" | sed 's/[\\"]/\\&/g')
	(umask 077 && printf 'password "%s"\n' "$pw" >"$file.tmp" && mv -f "$file.tmp" "$file") || return 1
	echo "$file"
}

ppp_generic_setup() {
	local config="$1"
	shift
	local localip secret

	json_get_vars ip6table demand keepalive keepalive_adaptive username password pppd_options pppname unnumbered persist maxfail holdoff peerdns connect disconnect mtu ipv6
	[ ! -e /proc/sys/net/ipv6 ] && ipv6=0 || json_get_var ipv6 ipv6

	local autoipv6=
	if [ "$ipv6" = 0 ]; then
		ipv6=""
	elif [ -z "$ipv6" ] || [ "$ipv6" = auto ]; then
		ipv6=1
		autoipv6=1
	fi

	# Every word is one argument of pppd. The protocol's own arguments lead
	# while the list is built and are rotated to its end before pppd_options.
	local nextra=$# i=0
	set -- "$@" nodetach ipparam "$config" ifname "${pppname:-${proto:-ppp}-$config}"

	if [ -n "$unnumbered" ]; then
		local subnets
		( proto_add_host_dependency "$config" "" "$unnumbered" )
		network_get_subnets subnets "$unnumbered"
		localip=$(ppp_select_ipaddr "$subnets")
		[ -n "$localip" ] || {
			proto_block_restart "$config"
			return
		}
	fi

	local lcp_failure lcp_interval
	[ -n "$keepalive" ] || keepalive="5 1"
	keepalive=$(echo "$keepalive" | tr ',' ' ')
	set -f
	set -- "$@" ${localip:+"$localip:"}
	lcp_failure="$(echo "$keepalive" | awk '{print $1}')"
	lcp_interval="$(echo "$keepalive" | awk '{print $NF}')"
	[ "$lcp_interval" != "$keepalive" ] || lcp_interval=5
	case $lcp_failure in '' | *[!0-9]*) lcp_failure=0 ;; esac
	case $lcp_interval in '' | *[!0-9]*) lcp_interval=5 ;; esac
	[ "$lcp_failure" -gt 0 ] && {
		set -- "$@" lcp-echo-interval "$lcp_interval" lcp-echo-failure "$lcp_failure"
		[ "${keepalive_adaptive:-1}" -lt 1 ] || set -- "$@" lcp-echo-adaptive
	}
	[ -n "$ipv6" ] && set -- "$@" +ipv6
	[ -n "$autoipv6" ] && set -- "$@" set AUTOIPV6=1
	[ -n "$ip6table" ] && set -- "$@" set "IP6TABLE=$ip6table"
	[ -n "$peerdns" ] && set -- "$@" set "PEERDNS=$peerdns"
	set -- "$@" nodefaultroute usepeerdns
	case $demand in '' | *[!0-9]*) demand=0 ;; esac
	[ "$demand" -gt 0 ] && set -- "$@" precompiled-active-filter /etc/ppp/filter demand idle "$demand"
	[ "${persist:-1}" -lt 1 ] && set -- "$@" nopersist || set -- "$@" persist
	[ -n "$maxfail" ] || { [ "${persist:-1}" -lt 1 ] && maxfail=1 || maxfail=0; }
	set -- "$@" maxfail "$maxfail"
	[ -n "$holdoff" ] && set -- "$@" holdoff "$holdoff"
	if [ -n "$username" ]; then
		secret=$(ppp_secret_file "$config" "$password") || return 1
		set -- "$@" user "$username" file "$secret"
	fi
	[ -n "$connect" ] && set -- "$@" connect "$connect"
	[ -n "$disconnect" ] && set -- "$@" disconnect "$disconnect"
	set -- "$@" ip-up-script /lib/dezuru/ppp-up
	[ -n "$ipv6" ] && set -- "$@" ipv6-up-script /lib/dezuru/ppp6-up
	set -- "$@" ip-down-script /lib/dezuru/ppp-down
	[ -n "$ipv6" ] && set -- "$@" ipv6-down-script /lib/dezuru/ppp-down
	[ -n "$mtu" ] && set -- "$@" mtu "$mtu" mru "$mtu"
	while [ $i -lt $nextra ]; do
		set -- "$@" "$1"
		shift
		i=$((i + 1))
	done
	set -- "$@" $pppd_options
	set +f

	proto_run_command "$config" /usr/sbin/pppd "$@"
}

ppp_generic_teardown() {
	local interface="$1" errorstring
	rm -f "/var/run/ppp-$interface.secret"
	errorstring=$(ppp_exitcode_tostring "${ERROR:-5}")
	case "${ERROR:-5}" in
	0) ;;
	2) proto_notify_error "$interface" "$errorstring"; proto_block_restart "$interface" ;;
	11 | 19)
		json_get_var authfail authfail
		proto_notify_error "$interface" "$errorstring"
		[ "$authfail" = 1 ] && proto_block_restart "$interface"
		;;
	*) proto_notify_error "$interface" "$errorstring" ;;
	esac
	proto_kill_command "$interface"
}

# "ppp" on a serial line.
proto_ppp_init_config() {
	proto_config_add_string device
	ppp_generic_init_config
	no_device=1
	available=1
	lasterror=1
}

proto_ppp_setup() {
	local device
	json_get_var device device
	ppp_generic_setup "$1" "$device"
}

proto_ppp_teardown() { ppp_generic_teardown "$@"; }

proto_pppoe_init_config() {
	ppp_generic_init_config
	proto_config_add_string ac
	proto_config_add_string service
	proto_config_add_string host_uniq
	proto_config_add_int padi_attempts
	proto_config_add_int padi_timeout
	lasterror=1
}

proto_pppoe_setup() {
	local config="$1" iface="$2" m ac service host_uniq padi_attempts padi_timeout mtu

	for m in slhc ppp_generic pppox pppoe; do
		modprobe -q "$m" 2>/dev/null
	done

	json_get_vars mtu ac service host_uniq padi_attempts padi_timeout
	json_add_int mtu "${mtu:-1492}"
	set -- plugin rp-pppoe.so
	[ -n "$ac" ] && set -- "$@" rp_pppoe_ac "$ac"
	[ -n "$service" ] && set -- "$@" rp_pppoe_service "$service"
	[ -n "$host_uniq" ] && set -- "$@" host-uniq "$host_uniq"
	[ -n "$padi_attempts" ] && set -- "$@" pppoe-padi-attempts "$padi_attempts"
	[ -n "$padi_timeout" ] && set -- "$@" pppoe-padi-timeout "$padi_timeout"
	ppp_generic_setup "$config" "$@" "nic-$iface"
}

proto_pppoe_teardown() { ppp_generic_teardown "$@"; }

[ -n "$INCLUDE_ONLY" ] || {
	add_protocol ppp
	for f in /usr/lib/pppd/*/rp-pppoe.so; do
		[ -f "$f" ] && { add_protocol pppoe; break; }
	done
}
