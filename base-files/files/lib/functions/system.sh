# MAC addresses from flash and MAC arithmetic for the board scripts (sourced, never run).

. "$PKG_INSTROOT/lib/functions.sh"

# _macaddr_ok MAC: six colon-separated two-digit hex octets.
_macaddr_ok() {
	local h='[0-9A-Fa-f]'
	case $1 in
	$h$h:$h$h:$h$h:$h$h:$h$h:$h$h) return 0 ;;
	esac
	return 1
}

# _num_dec NUMBER: a decimal or 0x-prefixed hex number, printed in decimal.
_num_dec() {
	case $1 in
	0[xX]*)
		case ${1#0[xX]} in '' | *[!0-9A-Fa-f]*) return 1 ;; esac
		;;
	'' | *[!0-9]*) return 1 ;;
	0*) set -- "$(printf '%s' "$1" | sed 's/^0*//')"; set -- "${1:-0}" ;;
	esac
	echo $(($1))
}

# get_mac_binary PATH OFFSET: the six bytes at OFFSET as a colon-separated MAC.
get_mac_binary() {
	local path="$1" offset mac

	if [ ! -e "$path" ]; then
		echo "get_mac_binary: file $path not found!" >&2
		return 1
	fi
	offset=$(_num_dec "$2") || {
		echo "get_mac_binary: invalid offset $2!" >&2
		return 1
	}
	mac=$(hexdump -v -n 6 -s "$offset" -e '5/1 "%02x:" 1/1 "%02x"' "$path" 2>/dev/null)
	# A device or file that ends before the sixth byte yields no address.
	_macaddr_ok "$mac" || return 1
	echo "$mac"
}

# find_mtd_chardev NAME: the character device of a flash partition.
find_mtd_chardev() {
	_find_mtd_dev /dev/mtd "$1"
}

# mtd_get_mac_ascii PARTITION KEY: the address stored as KEY=... text.
mtd_get_mac_ascii() {
	local mtdname="$1" key="$2" part mac_dirty

	part=$(find_mtd_part "$mtdname")
	if [ -z "$part" ]; then
		echo "mtd_get_mac_ascii: partition $mtdname not found!" >&2
		return 1
	fi
	# The key is matched as plain text at the start of each string.
	mac_dirty=$(strings "$part" | _K="$key=" awk 'index($0, ENVIRON["_K"]) == 1 { print substr($0, length(ENVIRON["_K"]) + 1) }')
	[ -n "$mac_dirty" ] && macaddr_canonicalize "$mac_dirty"
}

# mtd_get_mac_text PARTITION OFFSET: the address written as 17 bytes of text.
mtd_get_mac_text() {
	local mtdname="$1" offset part

	part=$(find_mtd_part "$mtdname")
	if [ -z "$part" ]; then
		echo "mtd_get_mac_text: partition $mtdname not found!" >&2
		return 1
	fi
	if [ -z "$2" ]; then
		echo "mtd_get_mac_text: offset missing!" >&2
		return 1
	fi
	offset=$(_num_dec "$2") || {
		echo "mtd_get_mac_text: invalid offset $2!" >&2
		return 1
	}
	macaddr_canonicalize "$(dd if="$part" bs=1 skip="$offset" count=17 2>/dev/null | tr -d '\000')"
}

# mtd_get_mac_binary PARTITION OFFSET
mtd_get_mac_binary() {
	get_mac_binary "$(find_mtd_part "$1")" "$2"
}

# mtd_get_mac_binary_ubi VOLUME OFFSET: from a UBI volume of the CI_UBIPART device.
mtd_get_mac_binary_ubi() {
	local volume="$1" offset="$2" ubidev part

	[ -f /lib/upgrade/nand.sh ] && . /lib/upgrade/nand.sh
	command -v nand_find_ubi >/dev/null 2>&1 || {
		echo "mtd_get_mac_binary_ubi: no UBI support!" >&2
		return 1
	}
	ubidev=$(nand_find_ubi "$CI_UBIPART")
	part=$(nand_find_volume "$ubidev" "$volume")
	get_mac_binary "${part:+/dev/$part}" "$offset"
}

# mtd_get_part_size NAME: the partition's size in bytes.
mtd_get_part_size() {
	local dev size erasesize name

	[ -r /proc/mtd ] || return 1
	while read -r dev size erasesize name; do
		if [ "$name" = "\"$1\"" ]; then
			case $size in '' | *[!0-9A-Fa-f]*) return 1 ;; esac
			echo $((0x$size))
			return 0
		fi
	done </proc/mtd
	return 1
}

# macaddr_add MAC NUMBER: NUMBER added to the lower 24 bits, with carry and wrap.
macaddr_add() {
	local mac="$1" val="$2" sign=+ nic

	_macaddr_ok "$mac" || return 1
	case $val in -*) sign=- val=${val#-} ;; +*) val=${val#+} ;; esac
	val=$(_num_dec "$val") || return 1
	nic=$(echo "${mac#*:*:*:}" | tr -d :)
	nic=$(((0x$nic $sign val) & 0xffffff))
	printf '%s:%02x:%02x:%02x\n' "${mac%:*:*:*}" $((nic >> 16)) $(((nic >> 8) & 255)) $((nic & 255))
}

# macaddr_setbit_la MAC: the locally administered form.
macaddr_setbit_la() {
	local mac="$1"

	_macaddr_ok "$mac" || return 1
	printf '%02x:%s\n' $((0x${mac%%:*} | 0x02)) "${mac#*:}"
}

# macaddr_2bin MAC: the six raw bytes.
macaddr_2bin() {
	local mac="$1" esc= o

	_macaddr_ok "$mac" || return 1
	for o in $(echo "$mac" | tr : ' '); do
		esc="$esc\\$(printf '%03o' "0x$o")"
	done
	printf "$esc"
}

# macaddr_canonicalize TEXT: any common MAC notation as aa:bb:cc:dd:ee:ff,
# or nothing (status 1) when TEXT is not one address.
macaddr_canonicalize() {
	local mac octets= g IFS="$N 	"

	mac=$(printf '%s' "$1" | tr -d '"')
	[ "${#mac}" -le 17 ] || return 1
	case $mac in
	*[!0-9A-Fa-f.:\ \	-]*) return 1 ;;
	esac
	for g in $(printf '%s' "$mac" | tr '.:-' '   '); do
		case ${#g} in
		1) octets="$octets 0$g" ;;
		2) octets="$octets $g" ;;
		4) octets="$octets ${g%??} ${g#??}" ;;
		12) octets="$octets $(echo "$g" | sed 's/../& /g')" ;;
		*) return 1 ;;
		esac
	done
	set -- $octets
	[ $# -eq 6 ] || return 1
	printf '%02x:%02x:%02x:%02x:%02x:%02x\n' "0x$1" "0x$2" "0x$3" "0x$4" "0x$5" "0x$6"
}
