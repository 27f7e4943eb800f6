# board.sh [-w FD] CMD ARGS...: the board's watchdog as the firmware sees it in a sandbox.
#
# Runs as process 1 inside tools/sandbox (given as the text of `sh -c`) and
# then becomes CMD. The sandbox itself stands in for the rest of the board
# (its devices, console, kernel log and command line, device tree). With -w,
# descriptor FD (a pipe read outside) is handed to the firmware in WDTFD as
# if a previous process 1 had opened the watchdog device.
set -e
if [ "$1" = -w ]; then
	export WDTFD=$2
	shift 2
fi
exec "$@"
