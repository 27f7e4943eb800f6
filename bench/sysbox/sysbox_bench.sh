#!/bin/sh
# Figures for the validator and the module loader:
#   sh bench/sysbox/sysbox_bench.sh BUILD_DIR [ROOT]
# valcheck reads a 1,000-option section (the package given as a path, so it
# runs on the host); modtool loads 200 synthetic modules in the staged root
# with the recording kernel stand-in. Each figure is the mean of several runs,
# with the cost of starting an empty sandbox taken out.
set -e
build=$(cd "${1:?usage: sysbox_bench.sh BUILD_DIR [ROOT]}" && pwd)
root=${2:-$build/root}
here=$(cd "$(dirname "$0")" && pwd)
sandbox="$here/../../tools/sandbox"
scr=$(mktemp -d)
trap 'rm -rf "$scr"' EXIT
now() { date +%s%N; }

# --- valcheck: 1,000 options, a mix of types, a third of them unset.
cfg=$scr/bench
{
	echo "config service 'main'"
	i=0
	while [ $i -lt 1000 ]; do
		case $((i % 3)) in
		0) echo "	option opt$i '$i'" ;;
		1) echo "	option opt$i 'host$i.example'" ;;
		esac
		i=$((i + 1))
	done
} > "$cfg"
set --
i=0
while [ $i -lt 1000 ]; do
	case $((i % 4)) in
	0) set -- "$@" "opt$i:or(port, portrange):80" ;;
	1) set -- "$@" "opt$i:hostname" ;;
	2) set -- "$@" "opt$i:string:x" ;;
	3) set -- "$@" "opt$i:list(uinteger)" ;;
	esac
	i=$((i + 1))
done
export LD_LIBRARY_PATH="$build/sysbox:$build/qconf:$build/vazavuz"
runs=20
"$build/sysbox/valcheck" "$cfg" service main "$@" > "$scr/out" 2>/dev/null || true
t0=$(now)
n=0
while [ $n -lt $runs ]; do
	"$build/sysbox/valcheck" "$cfg" service main "$@" > /dev/null 2>&1 || true
	n=$((n + 1))
done
t1=$(now)
echo "valcheck, 1000-option section: $(( (t1 - t0) / runs / 1000 )) us per run, $(wc -c < "$scr/out") bytes of shell text"
unset LD_LIBRARY_PATH

# --- modtool: 200 modules; every fifth one depends on the one before it.
cp "$build/sysbox/modtool-rec" "$scr/"
mkdir -p "$scr/ko"
echo 'int bench_object;' > "$scr/e.c"
cc -c "$scr/e.c" -o "$scr/e.o"
i=0
: > "$scr/list"
while [ $i -lt 200 ]; do
	printf 'name=m%03d\0license=GPL\0alias=bench:m%03d\0' $i $i > "$scr/mi"
	[ $((i % 5)) = 0 ] && [ $i -gt 0 ] && printf 'depends=m%03d\0' $((i - 1)) >> "$scr/mi"
	objcopy --add-section .modinfo="$scr/mi" "$scr/e.o" "$scr/ko/m$(printf %03d $i).ko"
	printf 'm%03d\n' $i >> "$scr/list"
	i=$((i + 1))
done

# mt RUNS COMMAND...: the sandbox's wall time in ns for RUNS runs of the command.
mt() {
	r=$1; shift
	s=$(now)
	"$sandbox" -r "$root" -s "$scr" -- sh -c '
		d=/lib/modules/$(uname -r); mkdir -p $d /tmp/rec /etc/modules.d; rm -rf /etc/modules.d/*
		cp /scratch/ko/*.ko $d/; cp /scratch/list /etc/modules.d/bench; : > /dev/kmsg
		ln -s /scratch/modtool-rec /tmp/modtool; ln -s /scratch/modtool-rec /tmp/modprobe
		export MODREC=/tmp/rec
		r=$1; shift; n=0
		while [ $n -lt $r ]; do : > /tmp/rec/modules; : > /tmp/rec/log; "$@" >/dev/null 2>&1; n=$((n + 1)); done
		[ $r = 0 ] || [ $(wc -l < /tmp/rec/modules) -gt 0 ]' bench "$r" "$@"
	echo $(( $(now) - s ))
}
runs=10
base=$(mt 0 true)
boot=$(mt $runs /tmp/modtool)
probe=$(mt $runs /tmp/modprobe m199)
echo "modtool, 200 listed modules (scan, /proc/modules, probe, 200 insertions): $(( (boot - base) / runs / 1000 )) us per run"
echo "modprobe of one module among 200 (scan and one insertion): $(( (probe - base) / runs / 1000 )) us per run"
