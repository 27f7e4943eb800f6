# Shell wrappers of the configuration store tool (sourced, never run).

# The tool with the configuration directory of QCONF_CONFIG_DIR, if set.
_qconf() {
	if [ -n "$QCONF_CONFIG_DIR" ]; then
		/sbin/qconf -c "$QCONF_CONFIG_DIR" "$@"
	else
		/sbin/qconf "$@"
	fi
}

# qconf_load <package>: evaluates the package's export (run-time state
# included) through the config/option/list functions of functions.sh.
qconf_load() {
	local PACKAGE="$1" DATA RET var

	if [ -z "$CONFIG_APPEND" ]; then
		for var in $CONFIG_LIST_STATE; do
			export ${NO_EXPORT:+-n} "CONFIG_${var}="
			export ${NO_EXPORT:+-n} "CONFIG_${var}_LENGTH="
		done
		export ${NO_EXPORT:+-n} CONFIG_LIST_STATE=
		export ${NO_EXPORT:+-n} CONFIG_SECTIONS=
		export ${NO_EXPORT:+-n} CONFIG_NUM_SECTIONS=0
		export ${NO_EXPORT:+-n} CONFIG_SECTION=
	fi

	# Every name in this text is checked by the tool and every value is
	# single-quoted, so evaluating it runs nothing but the four functions.
	DATA="$(_qconf -P /var/state -S -n export "$PACKAGE" 2>/dev/null)"
	RET="$?"
	[ "$RET" != 0 ] || [ -z "$DATA" ] || eval "$DATA"
	unset DATA

	${CONFIG_SECTION:+config_cb}
	return "$RET"
}

# qconf_get <package> [<section> [<option> [<default>]]]; the path may also
# be given whole as the first argument.
qconf_get() {
	local PACKAGE="$1" CONFIG="$2" OPTION="$3" DEFAULT="$4" RET

	_qconf -q get "$PACKAGE${CONFIG:+.$CONFIG}${OPTION:+.$OPTION}"
	RET="$?"
	[ "$RET" -ne 0 ] && [ -n "$DEFAULT" ] && echo "$DEFAULT"
	return "$RET"
}

# qconf_set <package> <section> <option> <value>
qconf_set() {
	_qconf -q set "$1.$2.$3=$4"
}

# qconf_add <package> <type> [<name>]: the new section in CONFIG_SECTION.
qconf_add() {
	local PACKAGE="$1" TYPE="$2" CONFIG="$3"

	if [ -z "$CONFIG" ]; then
		CONFIG="$(_qconf -q add "$PACKAGE" "$TYPE")" || return 1
		export ${NO_EXPORT:+-n} CONFIG_SECTION="$CONFIG"
	else
		_qconf -q set "$PACKAGE.$CONFIG=$TYPE" || return 1
		export ${NO_EXPORT:+-n} CONFIG_SECTION="$CONFIG"
	fi
}

# qconf_remove <package> <section> [<option>]
qconf_remove() {
	_qconf -q delete "$1.$2${3:+.$3}"
}

# qconf_commit [<package>]
qconf_commit() {
	_qconf -q commit ${1:+"$1"}
}

# qconf_set_state <package> <section> [<option>] <value>: a run-time value.
qconf_set_state() {
	local PACKAGE="$1" CONFIG="$2" OPTION="$3" VALUE="$4"

	[ -n "$PACKAGE" ] && [ -n "$CONFIG" ] || return 1
	_qconf -q -P /var/state set "$PACKAGE.$CONFIG${OPTION:+.$OPTION}=$VALUE"
}

# qconf_revert_state <package> [<section> [<option>]]
qconf_revert_state() {
	[ -n "$1" ] || return 1
	_qconf -q -P /var/state revert "$1${2:+.$2}${3:+.$3}"
}

# qconf_toggle_state <package> <section> <option> <value>
qconf_toggle_state() {
	qconf_revert_state "$1" "$2" "$3"
	qconf_set_state "$1" "$2" "$3" "$4"
}
