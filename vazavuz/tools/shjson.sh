# shjson.sh: one JSON value held in shell variables (sourced by scripts).
#
# Layout, under the prefix chosen with json_set_namespace (default JSON;
# letters and digits); containers are numbered nodes, 1 is the top value:
#   P_Y_n   "object" or "array"          P_U_n   parent node
#   P_K_n   member tokens, in order      P_L_n   array length
#   P_T_n<tok>  member type              P_V_n<tok>  value, or child node
#   P_N_n<tok>  member name (hex tokens only)
#   P_SEQ   last node number             P_CUR   selected node
# A token is "_" and the member name when the name is made of letters,
# digits and underscores, else "x" and the name's bytes in hex (the same
# tokens the shjson tool writes). Only prefixes, node numbers and tokens are
# ever put into code that is evaluated; names and values are always
# assigned by reference. Array members are named by their index 1, 2, ...
# json_get_var of a container gives its node number.

case ${_json_ns-} in
'' | [0-9]* | *[!A-Za-z0-9]*) _json_ns=JSON ;;
esac

_json_varname_ok() {
	case $1 in
	'' | [0-9]* | *[!A-Za-z0-9_]*)
		echo "json: invalid variable name '$1'" >&2
		return 1
		;;
	esac
}

# Printable ASCII in code order, from 32 (blank) to 126.
_json_ascii=' !"#$%&'"'"'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\]^_`abcdefghijklmnopqrstuvwxyz{|}~'

_json_hexdigit() {
	case $1 in
	10) _json_d=a ;;
	11) _json_d=b ;;
	12) _json_d=c ;;
	13) _json_d=d ;;
	14) _json_d=e ;;
	15) _json_d=f ;;
	*) _json_d=$1 ;;
	esac
}

# Member name -> token in _json_t. Printable ASCII is turned into hex here;
# a name with any other byte asks the tool.
_json_tok() {
	case $1 in
	'') _json_t=x ;;
	*[!A-Za-z0-9_]*)
		local __jr=$1 __jc __jp __jn __jh
		_json_t=x
		while [ -n "$__jr" ]; do
			__jc=${__jr%"${__jr#?}"}
			__jr=${__jr#?}
			__jp=${_json_ascii%%"$__jc"*}
			if [ "$__jp" = "$_json_ascii" ]; then
				_json_t=$(shjson key "$1")
				return
			fi
			__jn=$((${#__jp} + 32))
			_json_hexdigit $((__jn / 16))
			__jh=$_json_d
			_json_hexdigit $((__jn % 16))
			_json_t=$_json_t$__jh$_json_d
		done
		;;
	*) _json_t=_$1 ;;
	esac
}

# Selected node -> _json_c; fails when nothing is held.
_json_cur() {
	eval "_json_c=\${${_json_ns}_CUR-}"
	case $_json_c in
	'' | *[!0-9]*) return 1 ;;
	esac
}

# Node of member $1 of the selected node (the selected node itself for an
# empty or missing argument) -> _json_n; fails unless it is a container.
_json_node() {
	_json_cur || return 1
	if [ -z "${1-}" ]; then
		_json_n=$_json_c
		return 0
	fi
	_json_tok "$1" || return 1
	eval "_json_n=\${${_json_ns}_T_$_json_c$_json_t-}"
	case $_json_n in
	object | array) ;;
	*) return 1 ;;
	esac
	eval "_json_n=\${${_json_ns}_V_$_json_c$_json_t}"
	case $_json_n in
	'' | *[!0-9]*) return 1 ;;
	esac
}

json_cleanup() {
	local __jn=1 __js __jk __jt IFS=' '
	eval "__js=\${${_json_ns}_SEQ:-0}"
	case $__js in *[!0-9]*) __js=0 ;; esac
	while [ "$__jn" -le "$__js" ]; do
		eval "__jk=\${${_json_ns}_K_$__jn-}"
		for __jt in $__jk; do
			case $__jt in
			*[!A-Za-z0-9_]*) ;;
			*) unset "${_json_ns}_T_$__jn$__jt" "${_json_ns}_V_$__jn$__jt" "${_json_ns}_N_$__jn$__jt" ;;
			esac
		done
		unset "${_json_ns}_K_$__jn" "${_json_ns}_Y_$__jn" "${_json_ns}_U_$__jn" "${_json_ns}_L_$__jn"
		__jn=$((__jn + 1))
	done
	unset "${_json_ns}_SEQ" "${_json_ns}_CUR"
}

json_init() {
	json_cleanup
	eval "${_json_ns}_SEQ=1 ${_json_ns}_CUR=1 ${_json_ns}_Y_1=object ${_json_ns}_K_1="
}

# _json_put TYPE VALUE NAME: adds or replaces (in place) a member of the
# selected node; inside an array the name is ignored and the next index used.
_json_put() {
	local __jc __jt __jl
	_json_cur || json_init
	_json_cur
	__jc=$_json_c
	if eval "[ \"\${${_json_ns}_Y_$__jc}\" = array ]"; then
		eval "__jl=\${${_json_ns}_L_$__jc:-0}"
		__jl=$((__jl + 1))
		eval "${_json_ns}_L_$__jc=\$__jl"
		__jt=_$__jl
	else
		_json_tok "$3" || return 1
		__jt=$_json_t
	fi
	if eval "[ -z \"\${${_json_ns}_T_$__jc$__jt+x}\" ]"; then
		eval "${_json_ns}_K_$__jc=\"\${${_json_ns}_K_$__jc} \$__jt\""
		case $__jt in x*) eval "${_json_ns}_N_$__jc$__jt=\$3" ;; esac
	fi
	eval "${_json_ns}_T_$__jc$__jt=\$1 ${_json_ns}_V_$__jc$__jt=\$2"
}

json_add_string() { _json_put string "$2" "$1"; }

json_add_int() {
	case ${2#-} in
	'' | *[!0-9]*)
		echo "json_add_int: '$2' is not an integer" >&2
		return 1
		;;
	esac
	_json_put int "$2" "$1"
}

json_add_double() {
	case $2 in
	'' | *[!0-9eE.+-]*)
		echo "json_add_double: '$2' is not a number" >&2
		return 1
		;;
	esac
	_json_put double "$2" "$1"
}

json_add_boolean() {
	case $2 in
	1 | true) _json_put boolean 1 "$1" ;;
	0 | false) _json_put boolean 0 "$1" ;;
	*)
		echo "json_add_boolean: '$2' is not 1 or 0" >&2
		return 1
		;;
	esac
}

json_add_null() { _json_put null "" "$1"; }

_json_open() {
	local __jn __jc
	_json_cur || json_init
	eval "__jn=\$((\${${_json_ns}_SEQ} + 1))"
	_json_put "$1" "$__jn" "$2" || return 1
	_json_cur
	__jc=$_json_c
	eval "${_json_ns}_SEQ=\$__jn ${_json_ns}_Y_$__jn=\$1 ${_json_ns}_K_$__jn= ${_json_ns}_U_$__jn=\$__jc ${_json_ns}_CUR=\$__jn"
}

_json_close() {
	local __jp
	_json_cur || return 1
	eval "__jp=\${${_json_ns}_U_$_json_c-}"
	[ -n "$__jp" ] || return 1
	eval "${_json_ns}_CUR=\$__jp"
}

json_add_object() { _json_open object "$1"; }
json_add_array() { _json_open array "$1"; }
json_close_object() { _json_close; }
json_close_array() { _json_close; }

# json_select [MEMBER|..]...: enters a member, goes up, or (without an
# argument, or with an empty one) returns to the top value.
json_select() {
	local __ja __jp __jy
	_json_cur || return 1
	[ $# -gt 0 ] || set -- ""
	for __ja in "$@"; do
		case $__ja in
		'')
			eval "${_json_ns}_CUR=1"
			continue
			;;
		..)
			_json_close || return 1
			continue
			;;
		esac
		if _json_node "$__ja"; then
			eval "${_json_ns}_CUR=\$_json_n"
			continue
		fi
		[ -n "${_json_no_warning-}" ] ||
			echo "WARNING: Variable '$__ja' does not exist or is not an array/object" >&2
		return 1
	done
}

# json_get_var VAR MEMBER [DEFAULT]
json_get_var() {
	_json_varname_ok "$1" || return 1
	if _json_cur && _json_tok "$2" && eval "[ -n \"\${${_json_ns}_T_$_json_c$_json_t+x}\" ]"; then
		eval "$1=\${${_json_ns}_V_$_json_c$_json_t}"
		return 0
	fi
	if [ $# -ge 3 ]; then
		eval "$1=\$3"
		return 0
	fi
	eval "$1="
	return 1
}

# json_get_vars MEMBER[:DEFAULT]...: each into the shell variable of its name.
json_get_vars() {
	local __ja __jr=0
	for __ja in "$@"; do
		case $__ja in
		*:*) json_get_var "${__ja%%:*}" "${__ja%%:*}" "${__ja#*:}" || __jr=1 ;;
		*) json_get_var "$__ja" "$__ja" || __jr=1 ;;
		esac
	done
	return $__jr
}

json_get_type() {
	_json_varname_ok "$1" || return 1
	if _json_cur && _json_tok "$2" && eval "[ -n \"\${${_json_ns}_T_$_json_c$_json_t+x}\" ]"; then
		eval "$1=\${${_json_ns}_T_$_json_c$_json_t}"
		return 0
	fi
	eval "$1="
	return 1
}

json_is_a() {
	local __jy
	json_get_type __jy "$1" && [ "$__jy" = "$2" ]
}

# _json_list VAR MEMBER WHAT: names ("keys") or scalar values ("values") of
# a container's members, blank-separated.
_json_list() {
	local __jn __jt __jk __jy __jv __jo= IFS=' '
	_json_varname_ok "$1" || return 1
	if ! _json_node "$2"; then
		eval "$1="
		return 1
	fi
	__jn=$_json_n
	eval "__jk=\${${_json_ns}_K_$__jn}"
	for __jt in $__jk; do
		if [ "$3" = keys ]; then
			case $__jt in
			_*) __jv=${__jt#_} ;;
			*) eval "__jv=\${${_json_ns}_N_$__jn$__jt}" ;;
			esac
		else
			eval "__jy=\${${_json_ns}_T_$__jn$__jt}"
			case $__jy in object | array) continue ;; esac
			eval "__jv=\${${_json_ns}_V_$__jn$__jt}"
		fi
		__jo=$__jo${__jo:+ }$__jv
	done
	eval "$1=\$__jo"
}

json_get_keys() { _json_list "$1" "${2-}" keys; }
json_get_values() { _json_list "$1" "${2-}" values; }

# json_for_each_item FUNCTION MEMBER [ARGS...]: calls FUNCTION VALUE KEY ARGS
# for every member of the container MEMBER, with that container selected
# (KEY is the index in arrays); for a plain member once with an empty KEY.
json_for_each_item() {
	local __jf=$1 __jm=$2 __jc __jn __jk __jt __jv __jkey IFS=' '
	shift 2
	_json_cur || return 1
	__jc=$_json_c
	if ! _json_node "$__jm"; then
		json_get_var __jv "$__jm" || return 1
		"$__jf" "$__jv" "" "$@"
		return
	fi
	__jn=$_json_n
	eval "__jk=\${${_json_ns}_K_$__jn}"
	for __jt in $__jk; do
		case $__jt in
		_*) __jkey=${__jt#_} ;;
		*) eval "__jkey=\${${_json_ns}_N_$__jn$__jt}" ;;
		esac
		eval "__jv=\${${_json_ns}_V_$__jn$__jt}"
		eval "${_json_ns}_CUR=\$__jn"
		"$__jf" "$__jv" "$__jkey" "$@"
	done
	eval "${_json_ns}_CUR=\$__jc"
}

# json_set_namespace PREFIX [VAR]: switches the variable prefix; VAR gets
# the previous one.
json_set_namespace() {
	# Letters and digits only: an underscore could make one namespace's
	# variables those of another.
	case $1 in
	'' | [0-9]* | *[!A-Za-z0-9]*)
		echo "json_set_namespace: invalid namespace '$1' (letters and digits)" >&2
		return 1
		;;
	esac
	if [ -n "${2-}" ]; then
		_json_varname_ok "$2" || return 1
		eval "$2=\$_json_ns"
	fi
	_json_ns=$1
}

json_load() {
	local __jo
	__jo=$(printf '%s' "$1" | shjson load "$_json_ns") || return 1
	json_cleanup
	eval "$__jo"
}

json_load_file() {
	local __jo
	__jo=$(shjson load "$_json_ns" <"$1") || return 1
	json_cleanup
	eval "$__jo"
}

# Record stream for "shjson dump": NUL-terminated fields.
_json_emit() {
	local __jn=$1 __jt __jk __jy __jv __jm IFS=' '
	eval "__jk=\${${_json_ns}_K_$__jn}"
	for __jt in $__jk; do
		eval "__jy=\${${_json_ns}_T_$__jn$__jt} __jv=\${${_json_ns}_V_$__jn$__jt}"
		case $__jt in
		_*) __jm=${__jt#_} ;;
		*) eval "__jm=\${${_json_ns}_N_$__jn$__jt}" ;;
		esac
		case $__jy in
		object | array)
			case $__jv in '' | *[!0-9]*) return 1 ;; esac
			printf '%s\0%s\0' "$__jy" "$__jm"
			_json_emit "$__jv" || return 1
			printf 'close\0'
			;;
		*) printf '%s\0%s\0%s\0' "$__jy" "$__jm" "$__jv" ;;
		esac
	done
}

# json_dump [-i]: the held value as one line of JSON (-i: indented).
json_dump() {
	local __jy
	case ${1-} in
	'' | -i) ;;
	*)
		echo "json_dump: unknown option '$1'" >&2
		return 2
		;;
	esac
	eval "__jy=\${${_json_ns}_Y_1-}"
	[ -n "$__jy" ] || return 1
	{
		printf '%s\0\0' "$__jy"
		_json_emit 1
		printf 'close\0'
	} | shjson dump ${1:+"$1"}
}
