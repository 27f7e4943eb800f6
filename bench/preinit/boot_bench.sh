#!/bin/sh
# Boot time of the real staged image in the sandbox, through /init, preinit
# and svcd to the state "running" (the last start script has returned):
#   sh bench/preinit/boot_bench.sh BUILD_DIR [RUNS]
# Over RUNS boots (default 5) prints the minimum, median and maximum of:
#  - the wall time from the exec of /init as process 1 to running, and the
#    firmware's own work: that time less the waits the boot must make
#    (preinit's 2 s failsafe window, svcd's 500 ms cold-plug quiet period,
#    its first bus connection 50 ms after starting the bus daemon, the boot
#    script's 1 s pause for a first wireless configuration);
#  - the processor time (user and system) of every process of the firmware
#    over the same span: far less bound to the machine's load than the wall
#    time. The sandbox's own watcher is shown apart. And the number of
#    processes started over that span (forks included);
#  - the sandbox start before /init (namespaces, the root copy, mounts and
#    the guard: what stands in for the board's kernel boot, no work of the
#    firmware), and the time from launching the sandbox to running.
# Then one more boot is profiled: each preinit hook and each start script is
# timed (the timing adds a little to that run, and the profile's own
# wrapping of the scripts is shown apart), and so are the runs that make the
# SSH host keys: the boot script's, in the background during its pause, and
# the server script's, which then only checks them.
# Every run copies the root into a tmpfs as the kernel unpacks its archive
# and boots the image as it is; a last start script S99zzbench notes the
# time and the processor time and powers the sandbox off. Times come from
# /proc/uptime (10 ms steps); processor times from each process's own
# run time (ns) and the times of the children it reaped (10 ms steps).
set -e
build=$(cd "${1:?usage: boot_bench.sh BUILD_DIR [RUNS]}" && pwd)
runs=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
sandbox="$here/../../tools/sandbox"
root=$build/root
scr=$(mktemp -d)
trap 'rm -rf "$scr"' EXIT
cmdline="console=ttyS0,115200 rootfstype=squashfs,jffs2"
waits_ms=3550

# cpu.sh: sourced inside; cpu_note FILE writes the processor time (ms) of
# every process of the sandbox so far, its own and that of the children it
# reaped (which holds every process that has ended), and, apart, that of the
# sandbox's watcher.
cat > "$scr/cpu.sh" <<'EOS'
cpu_note() {
	local out="$1" d t line comm ns sum=0 guard=0 own
	for d in /proc/[0-9]*; do
		read -r line < "$d/stat" 2>/dev/null || continue
		comm=${line#*(}
		comm=${comm%)*}
		set -- ${line##*') '}
		own=0
		for t in "$d"/task/*; do
			read -r ns _ < "$t/schedstat" 2>/dev/null && own=$((own + ns))
		done
		# Reaped children, in clock ticks of 10 ms.
		sum=$((sum + own + (${14} + ${15}) * 10000000))
		[ "$comm" = sandbox-guard ] && guard=$((guard + own + (${14} + ${15}) * 10000000))
	done
	# A fresh process shows the last process id handed out.
	t=$(cut -d" " -f1 /proc/self/stat)
	echo "$(( (sum - guard) / 1000000 )) $((guard / 1000000)) $t" > "$out"
}
EOS

cat > "$scr/setup.sh" <<'EOS'
echo "setup $(cut -d" " -f1 /proc/uptime)" > /scratch/prof
if [ "$1" = profile ]; then
	# Each preinit hook function, timed where the hooks are run.
	cat >> /lib/functions/preinit.sh <<'X'
boot_run_hook() {
	local hook="$1" func ran a b
	while boot_hook_shift "$hook" func; do
		eval "ran=\${PI_RAN_$func}"
		[ -z "$ran" ] || continue
		eval "PI_RAN_$func=1"
		read -r a _ < /proc/uptime
		"$func" "$hook" ""
		read -r b _ < /proc/uptime
		echo "preinit:$func $a $b" >> /scratch/prof
	done
}
X
	# The SSH host keys, made in the background during the boot script's
	# pause, and again (normally only checked) by the server's script.
	cat >> /lib/functions/dropbear-keys.sh <<'X'
hk_generate_as_needed() {
	local a b
	read -r a _ < /proc/uptime
	mkdir -p "${HK_LOCK%/*}"
	{ flock 9; _hk_generate; } 9>"$HK_LOCK"
	read -r b _ < /proc/uptime
	echo "keys:${initscript##*/} $a $b" >> /scratch/prof
}
X
	# Each start script, wrapped.
	for s in /etc/rc.d/S*; do
		t=$(readlink "$s")
		rm "$s"
		printf '#!/bin/sh\nread -r a _ < /proc/uptime\n%s "$@"\nrc=$?\nread -r b _ < /proc/uptime\necho "%s $a $b" >> /scratch/prof\nexit $rc\n' \
			"/etc/init.d/${t##*/}" "${s##*/}" > "$s"
		chmod 755 "$s"
	done
	echo "wrapped $(cut -d" " -f1 /proc/uptime)" >> /scratch/prof
fi
cat > /etc/rc.d/S99zzbench <<'X'
#!/bin/sh
read -r up _ < /proc/uptime
. /scratch/cpu.sh
cpu_note /scratch/cpu1
echo "$up" > /scratch/t
kill -USR2 1
X
chmod 755 /etc/rc.d/S99zzbench
. /scratch/cpu.sh
cpu_note /scratch/cpu0
read -r up _ < /proc/uptime
echo "init $up" >> /scratch/prof
exec /init
EOS

uptime_ms() { awk '{ printf "%d\n", $1 * 1000 + 0.5 }' "${1:-/proc/uptime}"; }
# boot [profile]: one boot. In ms: $start the sandbox's launch, $init the
# exec of /init, $end running, $cpu and $guard the processor time of the
# firmware and of the sandbox's watcher from /init to running, $procs the
# processes started meanwhile (process ids are handed out in turn).
boot() {
	rm -f "$scr/t" "$scr/prof" "$scr/cpu0" "$scr/cpu1"
	start=$(uptime_ms)
	timeout 60 sh "$sandbox" -c -r "$root" -s "$scr" -k "$cmdline" -d "$build/loader/board.dtb" -- \
		/bin/sh /scratch/setup.sh "$@" > /dev/null 2>&1 < /dev/null || true
	[ -s "$scr/t" ] && [ -s "$scr/cpu1" ] || { echo "a boot never reached running" >&2; exit 1; }
	init=$(awk '$1 == "init" { printf "%d\n", $2 * 1000 + 0.5 }' "$scr/prof")
	end=$(uptime_ms "$scr/t")
	read -r c0 g0 p0 < "$scr/cpu0"
	read -r c1 g1 p1 < "$scr/cpu1"
	cpu=$((c1 - c0)) guard=$((g1 - g0)) procs=$((p1 - p0))
}

# stats FILE: "median M (min A, max B)" of the numbers in FILE.
stats() {
	sort -n "$1" | awk '{ v[NR] = $1 } END { printf "median %d (min %d, max %d)\n", v[int((NR + 1) / 2)], v[1], v[NR] }'
}

load0=$(cut -d" " -f1-3 /proc/loadavg)
: > "$scr/fw"; : > "$scr/own"; : > "$scr/cpu"; : > "$scr/guard"; : > "$scr/procs"; : > "$scr/sb"; : > "$scr/all"
i=0
while [ $i -lt "$runs" ]; do
	boot
	echo $((end - init)) >> "$scr/fw"
	echo $((end - init - waits_ms)) >> "$scr/own"
	echo "$cpu" >> "$scr/cpu"
	echo "$guard" >> "$scr/guard"
	echo "$procs" >> "$scr/procs"
	echo $((init - start)) >> "$scr/sb"
	echo $((end - start)) >> "$scr/all"
	i=$((i + 1))
done
echo "$runs boots of the real image, load average $load0 before and $(cut -d" " -f1-3 /proc/loadavg) after (ms):"
printf '  %-58s %s\n' \
	"/init to running, wall time" "$(stats "$scr/fw")" \
	"own work: /init to running less $waits_ms ms of required waits" "$(stats "$scr/own")" \
	"processor time, /init to running (user+sys, all processes)" "$(stats "$scr/cpu")" \
	"  and the sandbox's watcher beside it" "$(stats "$scr/guard")" \
	"processes started, /init to running (a count, not ms)" "$(stats "$scr/procs")" \
	"sandbox start before /init (stands in for the kernel)" "$(stats "$scr/sb")" \
	"launch of the sandbox to running (start included)" "$(stats "$scr/all")"
boot profile
echo "profile (one more boot, $((end - init)) ms from /init, $cpu ms of processor time; steps of 10 ms and more, in ms):"
awk -v start="$start" -v end="$end" '
	$1 == "setup" { last = setup = $2 * 1000; printf "  %-34s %6d\n", "sandbox start", setup - start; next }
	# The wrapping done by the profile is no part of the boot.
	$1 == "wrapped" { printf "  %-34s %6d\n", "(the profile'"'"'s own set-up)", $2 * 1000 - last; last = $2 * 1000; next }
	$1 == "init" { origin = $2 * 1000; printf "  %-34s %6d\n", "(exec of /init: times from here)", origin - last; last = origin; next }
	# The host keys, made beside the steps (the run of the boot script is in
	# the background): shown apart, with their start.
	$1 ~ /^keys:/ { bg = bg sprintf("  %-34s %6d  (from %d ms)\n", "host keys by " substr($1, 6), ($3 - $2) * 1000, $2 * 1000 - origin); next }
	{ a = $2 * 1000; b = $3 * 1000
	  # Time outside any timed step: /init, svcd between preinit and the scripts.
	  if (a - last >= 10) printf "  %-34s %6d\n", "(between steps)", a - last
	  if (b - a >= 10) printf "  %-34s %6d\n", $1, b - a
	  last = b }
	END { if (end - last >= 10) printf "  %-34s %6d\n", "(to running)", end - last; printf "%s", bg }' "$scr/prof"
echo "  (the required waits: preinit:failsafe_wait 2000, the cold-plug quiet period 500 and the first bus connection 50 between preinit and the scripts, S10boot 1000)"
