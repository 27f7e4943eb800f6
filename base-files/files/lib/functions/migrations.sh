# Configuration migrations of the first-boot scripts (sourced, never run).

. /lib/functions.sh

# _migrate_led SECTION OLD=NEW...: one LED section; each pattern applies to
# the result of the one before, so that several renames all survive.
_migrate_led() {
	local cfg="$1" sysfs name pair old new changed d
	shift

	config_get sysfs "$cfg" sysfs
	config_get name "$cfg" name
	[ -n "$sysfs" ] || return 0
	d=$(printf '\001')
	for pair in "$@"; do
		old=${pair%%=*}
		new=${pair#*=}
		changed=$(printf '%s\n' "$sysfs" | sed "s$d$old$d$new$d")
		[ -n "$changed" ] && [ "$changed" != "$sysfs" ] || continue
		sysfs=$changed
		qconf_set system "$cfg" sysfs "$sysfs" || continue
		config_set "$cfg" sysfs "$sysfs"
		logger -t led-migration "sysfs option of LED \"$name\" updated to $sysfs"
	done
	return 0
}

# migrate_leds OLD=NEW...: renames in the sysfs option of every LED of system.
migrate_leds() {
	config_load system
	config_foreach _migrate_led led "$@"
}

# migrations_apply PACKAGE: commits what the migrations staged.
migrations_apply() {
	local changes

	changes=$(/sbin/qconf ${QCONF_CONFIG_DIR:+-c "$QCONF_CONFIG_DIR"} changes "$1" 2>/dev/null)
	[ -n "$changes" ] || return 0
	qconf_commit "$1"
}
