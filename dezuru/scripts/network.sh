# network.sh: readers of the logical interfaces' state published by the network daemon (sourced).
# The dump is read once per shell (until network_flush_cache); every query
# selects with vevidoreri, whose shell assignments quote every value.

__network_ok() {
	case $1 in
	'' | [0-9]* | *[!A-Za-z0-9_]*) return 1 ;;
	esac
}

# Interface names go into a selector between single quotes: only the
# characters an interface name can hold.
__network_name_ok() {
	case $1 in
	'' | *[!A-Za-z0-9_.@-]*) return 1 ;;
	esac
}

__network_ifstatus() {
	local __var="$1" __iface="$2" __path="$3" __sep="${4:-}" __limit="${5:-}" __out __rc
	__network_ok "$__var" || return 1
	unset "$__var"
	[ -z "$__iface" ] || __network_name_ok "$__iface" || return 1

	if [ -z "${__NETWORK_CACHE+x}" ]; then
		__out=$(hub call network.interface dump 2>&1)
		__rc=$?
		if [ $__rc -eq 0 ]; then
			export __NETWORK_CACHE="$__out"
		elif [ $__rc -ne 4 ]; then
			echo "$__out" >&2
		fi
	fi

	local __expr __doc="${__NETWORK_CACHE-}"
	[ -n "$__doc" ] || __doc='{}'
	if [ -n "$__iface" ]; then
		__expr="$__var=@.interface[@.interface='$__iface']$__path"
	else
		__expr="$__var=@.interface$__path"
	fi
	__out=$(vevidoreri ${__sep:+-F "$__sep"} ${__limit:+-l "$__limit"} -s "$__doc" -e "$__expr" 2>/dev/null) || return 1
	[ -n "$__out" ] || return 1
	eval "$__out"
	eval "export $__var"
	return 0
}

# __network_join VAR A B: VAR exported with the two lists joined by a blank; 1 when both are empty.
__network_join() {
	if [ -n "$2$3" ]; then
		eval "export $1=\"\$2\${2:+\${3:+ }}\$3\""
		return 0
	fi
	unset "$1"
	return 1
}

network_flush_cache() { unset __NETWORK_CACHE; }

network_get_ipaddr() { __network_ifstatus "$1" "$2" "['ipv4-address'][0].address"; }

network_get_ipaddr6() {
	__network_ifstatus "$1" "$2" "['ipv6-address'][0].address" ||
		__network_ifstatus "$1" "$2" "['ipv6-prefix-assignment'][0]['local-address'].address"
}

network_get_subnet() { __network_ifstatus "$1" "$2" "['ipv4-address'][0]['address','mask']" "/"; }

network_get_subnet6() {
	local __nets __addr
	network_get_subnets6 __nets "$2" || { unset "$1"; return 1; }
	__network_ok "$1" || return 1
	set -f
	for __addr in $__nets; do
		case $__addr in
		[Ff][Ee][89AaBb]?:* | [Ff][CcDd]??:*) ;;
		*) set +f; eval "export $1=\$__addr"; return 0 ;;
		esac
	done
	for __addr in $__nets; do
		case $__addr in
		[Ff][Ee][89AaBb]?:*) ;;
		*) set +f; eval "export $1=\$__addr"; return 0 ;;
		esac
	done
	set +f
	for __addr in $__nets; do
		eval "export $1=\$__addr"
		return 0
	done
	unset "$1"
	return 1
}

network_get_prefix6() { __network_ifstatus "$1" "$2" "['ipv6-prefix'][0]['address','mask']" "/"; }

network_get_ipaddrs() { __network_ifstatus "$1" "$2" "['ipv4-address'][*].address"; }

network_get_ipaddrs6() {
	local __a __b
	__network_ifstatus __a "$2" "['ipv6-address'][*].address"
	__network_ifstatus __b "$2" "['ipv6-prefix-assignment'][*]['local-address'].address"
	__network_ok "$1" || return 1
	__network_join "$1" "${__a-}" "${__b-}"
}

network_get_ipaddrs_all() {
	local __a __b
	network_get_ipaddrs __a "$2"
	network_get_ipaddrs6 __b "$2"
	__network_ok "$1" || return 1
	__network_join "$1" "${__a-}" "${__b-}"
}

network_get_subnets() { __network_ifstatus "$1" "$2" "['ipv4-address'][*]['address','mask']" "/"; }

network_get_subnets6() {
	local __a __b __p __m __i
	__network_ifstatus __a "$2" "['ipv6-address'][*]['address','mask']" "/"
	__network_ifstatus __p "$2" "['ipv6-prefix-assignment'][*]['local-address'].address"
	__network_ifstatus __m "$2" "['ipv6-prefix-assignment'][*].mask"
	__network_ok "$1" || return 1
	__b=
	set -f
	set -- "$1" ${__m-}
	for __i in ${__p-}; do
		shift
		__b="${__b:+$__b }$__i/${1:-128}"
	done
	set +f
	__network_join "$1" "${__a-}" "${__b-}"
}

network_get_prefixes6() { __network_ifstatus "$1" "$2" "['ipv6-prefix'][*]['address','mask']" "/"; }

__network_gateway() {
	local __var="$1" __iface="$2" __target="$3" __inactive="${4-}"
	__network_ifstatus "$__var" "$__iface" ".route[@.target='$__target' && !@.table].nexthop" "" 1 && return 0
	case $__inactive in
	1 | true) __network_ifstatus "$__var" "$__iface" ".inactive.route[@.target='$__target' && !@.table].nexthop" "" 1 ;;
	*) return 1 ;;
	esac
}

network_get_gateway() { __network_gateway "$1" "$2" 0.0.0.0 "${3-}"; }
network_get_gateway6() { __network_gateway "$1" "$2" :: "${3-}"; }

__network_list() {
	__network_ifstatus "$1" "$2" "['$3'][*]" && return 0
	case ${4-} in
	1 | true) __network_ifstatus "$1" "$2" ".inactive['$3'][*]" ;;
	*) return 1 ;;
	esac
}

network_get_dnsserver() { __network_list "$1" "$2" dns-server "${3-}"; }
network_get_dnssearch() { __network_list "$1" "$2" dns-search "${3-}"; }

__network_wan() {
	__network_ifstatus "$1" "" "[@.route[@.target='$2' && !@.table]].interface" "" 1 && return 0
	case ${3-} in
	1 | true) __network_ifstatus "$1" "" "[@.inactive.route[@.target='$2' && !@.table]].interface" "" 1 ;;
	*) return 1 ;;
	esac
}

network_find_wan() { __network_wan "$1" 0.0.0.0 "${2-}"; }
network_find_wan6() { __network_wan "$1" :: "${2-}"; }

network_is_up() {
	local __up
	__network_ifstatus "__up" "$1" ".up" && { [ "$__up" = true ] || [ "$__up" = 1 ]; }
}

network_get_protocol() { __network_ifstatus "$1" "$2" ".proto"; }
network_get_uptime() { __network_ifstatus "$1" "$2" ".uptime"; }
network_get_metric() { __network_ifstatus "$1" "$2" ".metric"; }
network_get_device() { __network_ifstatus "$1" "$2" ".l3_device"; }
network_get_physdev() { __network_ifstatus "$1" "$2" ".device"; }

__network_device_state() {
	. /usr/share/vazavuz/shjson.sh
	json_init
	json_add_string name "$1"
	json_add_boolean defer "$2"
	hub call network.device set_state "$(json_dump)" >/dev/null 2>&1
	return 0
}

network_defer_device() { __network_device_state "$1" 1; }
network_ready_device() { __network_device_state "$1" 0; }
