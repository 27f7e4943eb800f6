# utils.sh: small shell helpers of the protocol scripts (sourced).

_utils_name_ok() {
	case $1 in
	'' | [0-9]* | *[!A-Za-z0-9_]*)
		echo "invalid variable name '$1'" >&2
		return 1
		;;
	esac
}

# append VAR VALUE [SEP]: VALUE added to VAR after SEP (default a blank); VAR exported.
append() {
	_utils_name_ok "$1" || return 1
	local __v __s="${3- }"
	eval "__v=\${$1-}"
	eval "export $1=\"\${__v:+\$__v\$__s}\$2\""
}

# add_default_handler NAME: NAME becomes a function that does nothing, unless it exists.
add_default_handler() {
	_utils_name_ok "$1" || return 1
	case $(type "$1" 2>/dev/null) in
	*function*) return 0 ;;
	esac
	eval "$1() { return; }"
}

# set_default VAR VALUE: VAR exported with VALUE when it is empty or unset.
set_default() {
	_utils_name_ok "$1" || return 1
	local __v
	eval "__v=\${$1-}"
	[ -n "$__v" ] || eval "export $1=\$2"
}

_config_add_generic() {
	local __t="$1" __n
	shift
	for __n in "$@"; do
		json_add_array ""
		json_add_string "" "$__n"
		json_add_int "" "$__t"
		json_close_array
	done
}

config_add_int() { _config_add_generic 5 "$@"; }
config_add_array() { _config_add_generic 1 "$@"; }
config_add_string() { _config_add_generic 3 "$@"; }
config_add_boolean() { _config_add_generic 7 "$@"; }
