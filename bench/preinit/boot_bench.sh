#!/bin/sh
# Boot time of the real staged image in the sandbox, from the start of the
# sandbox through /init, preinit and svcd to the state "running" (the last
# start script has returned):
#   sh bench/preinit/boot_bench.sh BUILD_DIR [RUNS]
# Prints the total and the image's own work: the total less the waits the
# boot must make (preinit's 2 s failsafe window, svcd's 500 ms cold-plug
# quiet period, the boot script's 1 s pause for a first wireless
# configuration). Then one more boot is profiled: each preinit hook and each
# start script is timed (the timing adds a little to that run, and the
# profile's own wrapping of the scripts is shown apart), and so are the runs
# that make the SSH host keys: the boot script's, in the background during
# its pause, and the server script's, which then only checks them.
# Every run copies the root into a tmpfs as the kernel unpacks its archive
# and boots the image as it is; a last start script S99zzbench notes the
# time and powers the sandbox off.
set -e
build=$(cd "${1:?usage: boot_bench.sh BUILD_DIR [RUNS]}" && pwd)
runs=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
sandbox="$here/../../tools/sandbox"
root=$build/root
scr=$(mktemp -d)
trap 'rm -rf "$scr"' EXIT
cmdline="console=ttyS0,115200 rootfstype=squashfs,jffs2"
waits_ms=3500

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
printf '#!/bin/sh\ncut -d" " -f1 /proc/uptime > /scratch/t\nkill -USR2 1\n' > /etc/rc.d/S99zzbench
chmod 755 /etc/rc.d/S99zzbench
exec /init
EOS

uptime_ms() { awk '{ printf "%d\n", $1 * 1000 }' "${1:-/proc/uptime}"; }
# boot [profile]: one boot; its time to running in $d (ms).
boot() {
	rm -f "$scr/t" "$scr/prof"
	start=$(uptime_ms)
	timeout 60 sh "$sandbox" -c -r "$root" -s "$scr" -k "$cmdline" -d "$build/loader/board.dtb" -- \
		/bin/sh /scratch/setup.sh "$@" > /dev/null 2>&1 < /dev/null || true
	[ -s "$scr/t" ] || { echo "a boot never reached running" >&2; exit 1; }
	d=$(( $(uptime_ms "$scr/t") - start ))
}

total=0 i=0 min= max=0
while [ $i -lt "$runs" ]; do
	boot
	total=$((total + d)); i=$((i + 1))
	[ -z "$min" ] || [ $d -lt $min ] && min=$d
	[ $d -gt $max ] && max=$d
done
mean=$((total / runs))
echo "boot to running, real image: mean $mean ms (min $min, max $max, $runs runs)"
echo "own work (less $waits_ms ms of required waits): mean $((mean - waits_ms)) ms (min $((min - waits_ms)), max $((max - waits_ms)))"
boot profile
echo "profile (one more boot, $d ms; steps of 10 ms and more, in ms):"
awk -v start="$start" -v end="$(uptime_ms "$scr/t")" '
	$1 == "setup" { last = setup = $2 * 1000; printf "  %-34s %6d\n", "sandbox start", setup - start; next }
	# The wrapping done by the profile is no part of the boot.
	$1 == "wrapped" { printf "  %-34s %6d\n", "(the profile'"'"'s own set-up)", $2 * 1000 - last; last = $2 * 1000; next }
	# The host keys, made beside the steps (the run of the boot script is in
	# the background): shown apart, with their start.
	$1 ~ /^keys:/ { bg = bg sprintf("  %-34s %6d  (from %d ms)\n", "host keys by " substr($1, 6), ($3 - $2) * 1000, $2 * 1000 - start); next }
	{ a = $2 * 1000; b = $3 * 1000
	  # Time outside any timed step: /init, svcd between preinit and the scripts.
	  if (a - last >= 10) printf "  %-34s %6d\n", "(between steps)", a - last
	  if (b - a >= 10) printf "  %-34s %6d\n", $1, b - a
	  last = b }
	END { if (end - last >= 10) printf "  %-34s %6d\n", "(to running)", end - last; printf "%s", bg }' "$scr/prof"
echo "  (the required waits: preinit:failsafe_wait 2000, the cold-plug quiet period 500 between preinit and the scripts, S10boot 1000)"
