# /lib/network/switch.sh: applies the switch sections of the network configuration (sourced).

setup_switch_dev() {
	local name
	config_get name "$1" name
	name="${name:-$1}"
	[ -d "/sys/class/net/$name" ] && ip link set dev "$name" up
	switchctl dev "$name" load network
	return 0
}

setup_switch() {
	config_load network
	config_foreach setup_switch_dev switch
}
