#!/bin/sh
# Guests of tools/vm-run, launch to result of `true`:
#   sh bench/vm/vm_bench.sh [RUNS] [PARALLEL]
# prints the median, lowest and highest over RUNS guests one at a time (ms),
# the largest QEMU resident size among them (MiB), then the same figures for
# PARALLEL guests started at once, with their boots per second.
set -e
runs=${1:-5}
par=${2:-8}
top=$(cd "$(dirname "$0")/../.." && pwd)
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT

# one FILE: one guest; its wall time (ms) and peak RSS (KiB) appended to FILE.
one() {
	/usr/bin/time -f '%e %M' -o "$T/t.$$.$2" sh "$top/tools/vm-run" -- true
	awk '{ printf "%d %d\n", $1 * 1000, $2 }' "$T/t.$$.$2" >> "$1"
}
stats() {
	sort -n "$1" | awk -v what="$2" '{ t[NR] = $1; if ($2 > m) m = $2 }
		END { printf "%s: median %d ms (%d-%d), QEMU peak %d MiB, %d guests\n",
			what, t[int((NR + 1) / 2)], t[1], t[NR], m / 1024, NR }'
}

[ -x /usr/bin/time ] || { echo "vm_bench: needs /usr/bin/time (package time)" >&2; exit 2; }
i=0
while [ $i -lt "$runs" ]; do one "$T/alone" "a$i"; i=$((i + 1)); done
stats "$T/alone" "alone"

start=$(date +%s%N)
i=0
while [ $i -lt "$par" ]; do one "$T/par" "p$i" & i=$((i + 1)); done
wait
ms=$(( ($(date +%s%N) - start) / 1000000 ))
stats "$T/par" "$par at once"
awk -v n="$par" -v ms="$ms" 'BEGIN { printf "%d at once: %d ms in all, %.1f boots/s\n", n, ms, n * 1000 / ms }'
