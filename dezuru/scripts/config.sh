# config.sh: network functions for the init script and the wireless tool (sourced).

find_config() {
	local device="$1" ifobj iface ifdev l3dev
	for ifobj in $(hub -S list 'network.interface.*'); do
		iface="${ifobj##network.interface.}"
		json_load "$(ifstatus "$iface")" 2>/dev/null || continue
		json_get_var ifdev device
		json_get_var l3dev l3_device
		if [ "$device" = "$ifdev" ] || [ "$device" = "$l3dev" ]; then
			echo "$iface"
			return
		fi
	done
}

unbridge() {
	return
}

hub_call() {
	json_init
	local _data
	_data="$(hub -S call "$1" "$2")"
	[ -z "$_data" ] && return 1
	json_load "$_data"
	return 0
}

fixup_interface() {
	local config="$1" ifname type l3dev

	config_get type "$config" type
	config_get ifname "$config" ifname
	[ "bridge" = "$type" ] && ifname="br-$config"
	if hub_call "network.interface.$config" status 2>/dev/null; then
		json_get_var l3dev l3_device
		[ -n "$l3dev" ] && ifname="$l3dev"
		json_init
	fi
	config_set "$config" ifname "$ifname"
}

scan_interfaces() {
	config_load network
	config_foreach fixup_interface interface
}

prepare_interface_bridge() {
	local config="$1"

	[ -n "$config" ] || return 0
	hub call "network.interface.$config" prepare
}

setup_interface() {
	local iface="$1"
	local config="$2"

	[ -n "$config" ] || return 0
	json_init
	json_add_string name "$iface"
	hub call "network.interface.$config" add_device "$(json_dump)"
}

do_sysctl() {
	[ -n "$2" ] &&
		sysctl -n -e -w "$1=$2" >/dev/null ||
		sysctl -n -e "$1"
}
