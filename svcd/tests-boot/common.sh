# Host side of the process-1 tests: svcd boots as process 1 of a sandbox over
# the staged root, under the board stand-in, its console a terminal whose
# output lands in $T/console.log; syslog lands in $T/messages.
: "${QV_ROOT:?}" "${QV_SANDBOX:?}" "${QV_SRC:?}"
T=$(mktemp -d /tmp/svcd-boot.XXXXXX)
trap 'rm -rf "$T"' EXIT

fail() {
	echo "FAIL: $*"
	for f in console.log messages; do
		[ -f "$T/$f" ] && { echo "--- $f"; tail -n 80 "$T/$f"; }
	done
	exit 1
}

# The firmware files of a test: `setup` takes the inittab on standard input
# and the start scripts as NAME=BODY... arguments; the rest of the root stays.
setup() {
	{
		echo 'export PATH=/usr/sbin:/usr/bin:/sbin:/bin'
		echo 'rm -rf /etc/rc.d; mkdir -p /etc/rc.d'
		echo "cat > /etc/inittab <<'TAB'"
		echo '::respawn:/sbin/syslogd -n -O /scratch/messages'
		cat
		echo 'TAB'
		for s in "$@"; do
			echo "cat > /etc/rc.d/${s%%=*} <<'RC'"
			echo '#!/bin/sh'
			echo "${s#*=}"
			echo 'RC'
			echo "chmod 755 /etc/rc.d/${s%%=*}"
		done
		echo '[ -f /scratch/pre.sh ] && . /scratch/pre.sh'
		echo 'exec /sbin/svcd -S -d ${LEVEL:-4}'
	} > "$T/setup.sh"
	cat > "$T/run.sh" <<RUN
exec 3>>"$T/wdt"
exec sh "$QV_SANDBOX" -r "$QV_ROOT" -s "$T" \${KCMD:+-k "\$KCMD"} -- \
	/bin/sh -c "\$(cat "$QV_SRC/tools/board.sh")" board \$BOARD /bin/sh /scratch/setup.sh
RUN
}

# late BODY: the test's respawnlate action, run once the state is "running".
late() {
	printf '#!/bin/sh\n%s\nexec sleep 100\n' "$1" > "$T/late.sh"
	chmod 755 "$T/late.sh"
}

# Waits for syslog (the start scripts' output goes there).
WAITLOG='while [ ! -S /dev/log ]; do usleep 10000; done'

# boot: runs it to its end; rc is process 1's status.
boot() {
	script -qefc "sh $T/run.sh" "$T/console.log" </dev/null >/dev/null
	rc=$?
}

has() { grep -qF -- "$2" "$T/$1"; }
# line FILE TEXT: number of the first line holding TEXT (0: none).
line() { n=$(grep -nF -- "$2" "$T/$1" | head -n1 | cut -d: -f1); echo "${n:-0}"; }
