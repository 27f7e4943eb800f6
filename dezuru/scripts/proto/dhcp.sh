#!/bin/sh
# The "dhcp" protocol: an IPv4 lease from the BusyBox DHCP client.

[ -L /sbin/udhcpc ] || exit 0

. /lib/functions.sh
. ../dezuru-proto.sh
init_proto "$@"

proto_dhcp_init_config() {
	renew_handler=1

	proto_config_add_string 'ipaddr:ipaddr'
	proto_config_add_string 'hostname:hostname'
	proto_config_add_string clientid
	proto_config_add_string vendorid
	proto_config_add_boolean 'broadcast:bool'
	proto_config_add_boolean 'release:bool'
	proto_config_add_string 'reqopts:list(string)'
	proto_config_add_boolean 'defaultreqopts:bool'
	proto_config_add_string iface6rd
	proto_config_add_array 'sendopts:list(string)'
	proto_config_add_boolean delegate
	proto_config_add_string zone6rd
	proto_config_add_string zone
	proto_config_add_string mtu6rd
	proto_config_add_string customroutes
	proto_config_add_boolean classlessroute
}

proto_dhcp_setup() {
	local config="$1"
	local iface="$2"

	local ipaddr hostname clientid vendorid broadcast release reqopts defaultreqopts iface6rd sendopts delegate zone6rd zone mtu6rd customroutes classlessroute
	json_get_vars ipaddr hostname clientid vendorid broadcast release reqopts defaultreqopts iface6rd delegate zone6rd zone mtu6rd customroutes classlessroute

	# Every word goes to the client as its own argument.
	set -- -p "/var/run/udhcpc-$iface.pid" -s /lib/dezuru/dhcp.script -f -t 0 -i "$iface"
	[ -n "$ipaddr" ] && set -- "$@" -r "$ipaddr"
	[ -z "$hostname" ] && hostname="$(cat /proc/sys/kernel/hostname 2>/dev/null)"
	[ "$hostname" = "*" ] && hostname=
	[ -n "$hostname" ] && set -- "$@" -x "hostname:$hostname"
	[ -n "$vendorid" ] && set -- "$@" -V "$vendorid"
	if [ -n "$clientid" ]; then
		set -- "$@" -x "0x3d:$(echo "$clientid" | tr -d ':')"
	else
		set -- "$@" -C
	fi
	[ "$defaultreqopts" = 0 ] && set -- "$@" -o
	[ "$broadcast" = 1 ] && set -- "$@" -B
	[ "$release" = 1 ] && set -- "$@" -R
	local opt
	set -f
	for opt in $reqopts; do
		set -- "$@" -O "$opt"
	done
	set +f
	if json_is_a sendopts array; then
		local i=1
		json_select sendopts
		while json_get_var opt "$i"; do
			[ -n "$opt" ] && set -- "$@" -x "$opt"
			i=$((i + 1))
		done
		json_select ..
	fi
	[ "$iface6rd" != 0 ] && [ -f /lib/dezuru/proto/6rd.sh ] && set -- "$@" -O 212
	[ "$classlessroute" = 0 ] || set -- "$@" -O 121

	proto_export "INTERFACE=$config"
	[ -n "$iface6rd" ] && proto_export "IFACE6RD=$iface6rd"
	[ -n "$zone6rd" ] && proto_export "ZONE6RD=$zone6rd"
	[ -n "$zone" ] && proto_export "ZONE=$zone"
	[ -n "$mtu6rd" ] && proto_export "MTU6RD=$mtu6rd"
	[ -n "$customroutes" ] && proto_export "CUSTOMROUTES=$customroutes"
	[ "$delegate" = 0 ] && proto_export "IFACE6RD_DELEGATE=0"

	proto_run_command "$config" udhcpc "$@"
}

proto_dhcp_renew() {
	local sigusr1="$(kill -l SIGUSR1 2>/dev/null || echo 10)"
	proto_kill_command "$1" "$sigusr1"
}

proto_dhcp_teardown() {
	proto_kill_command "$1"
}

add_protocol dhcp
