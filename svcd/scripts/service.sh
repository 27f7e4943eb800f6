# Daemon control around start-stop-daemon, for init scripts that manage their daemons themselves (sourced).
#
# The command line is kept as an argument vector from start to end: no
# value of a script or of its configuration is ever evaluated as shell text.

SERVICE_QUIET=1
SERVICE_SIG_RELOAD="HUP"
SERVICE_SIG_STOP="TERM"
SERVICE_STOP_TIME=5
SERVICE_MATCH_EXEC=1

# service -C|-S|-K EXEC [ARGS...]: check for, start or signal EXEC.
service() {
	local _sv_act="$1" _sv_exec="$2" _sv_name _sv_n _sv_x

	case $_sv_act in
	-C | -S | -K) ;;
	*)
		echo "service: unknown ACTION '$1'" 1>&2
		return 1
		;;
	esac
	if [ -z "$_sv_exec" ]; then
		echo "service: missing argument" 1>&2
		return 1
	fi
	if [ ! -x "$_sv_exec" ]; then
		echo "service: file '$_sv_exec' is not executable" 1>&2
		return 1
	fi
	shift 2
	_sv_name="${SERVICE_NAME:-${_sv_exec##*/}}"

	# The daemon's own arguments stay in front while the command line is
	# appended, and move behind "--" at the end.
	_sv_n=$#
	[ -n "$SERVICE_DEBUG" ] && set -- "$@" echo
	set -- "$@" start-stop-daemon
	[ -n "$SERVICE_QUIET" ] && set -- "$@" -q
	case $_sv_act in
	-C) set -- "$@" -K -t ;;
	-S)
		set -- "$@" -S
		[ -n "$SERVICE_DAEMONIZE" ] && set -- "$@" -b
		[ -n "$SERVICE_WRITE_PID" ] && set -- "$@" -m
		;;
	-K)
		set -- "$@" -K
		[ -n "$SERVICE_SIG" ] && set -- "$@" -s "$SERVICE_SIG"
		;;
	esac
	if [ -n "$SERVICE_USE_PID" ] || [ -n "$SERVICE_WRITE_PID" ] || [ -n "$SERVICE_PID_FILE" ]; then
		set -- "$@" -p "${SERVICE_PID_FILE:-/var/run/$_sv_name.pid}"
	fi
	[ -n "$SERVICE_MATCH_NAME" ] && set -- "$@" -n "$_sv_name"
	[ -n "$SERVICE_UID" ] && set -- "$@" -c "$SERVICE_UID${SERVICE_GID:+:$SERVICE_GID}"
	if [ -n "$SERVICE_MATCH_EXEC" ] || [ "$_sv_act" = -S ]; then
		set -- "$@" -x "$_sv_exec"
	fi
	if [ "$_sv_n" -gt 0 ]; then
		set -- "$@" --
		while [ "$_sv_n" -gt 0 ]; do
			_sv_x="$1"
			shift
			set -- "$@" "$_sv_x"
			_sv_n=$((_sv_n - 1))
		done
	fi
	"$@"
}

service_check() {
	service -C "$@"
}

service_start() {
	service -S "$@"
}

# service_stop EXEC: the stop signal, up to SERVICE_STOP_TIME seconds for the
# process to go, then KILL.
service_stop() {
	local _sv_try="${SERVICE_STOP_TIME:-5}"
	local SERVICE_SIG="${SERVICE_SIG:-$SERVICE_SIG_STOP}"

	service -K "$@" || return 1
	while [ "$_sv_try" -gt 0 ]; do
		service -C "$@" || return 0
		sleep 1
		_sv_try=$((_sv_try - 1))
	done
	SERVICE_SIG=KILL
	service -K "$@"
	sleep 1
	! service -C "$@"
}

service_signal() {
	local SERVICE_SIG="${SERVICE_SIG:-USR1}"
	service -K "$@"
}

service_reload() {
	local SERVICE_SIG="${SERVICE_SIG:-$SERVICE_SIG_RELOAD}"
	service -K "$@"
}
