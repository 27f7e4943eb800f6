#!/bin/sh
# Whole-process figures for the qconf tool against `git config --file` on an
# equivalent INI file: `get` of one option on a 10,000-section package, clean
# and with one staged change; `set` + `commit` of one option against git's
# own write; the peak memory of a commit of a 100,000-section package.
# Usage: sh bench/qconf/cli_bench.sh BUILD_DIR [RUNS]
set -e
build=${1:?usage: cli_bench.sh BUILD_DIR [RUNS]}
runs=${2:-200}
q="$build/qconf/qconf"
t=$(mktemp -d /tmp/qconf-bench.XXXXXX)
trap 'rm -rf "$t"' EXIT
mkdir -p "$t/c" "$t/s" "$t/s2"

# gen N: the package and the INI file of N sections.
gen() {
	awk -v n="$1" 'BEGIN { for (i = 0; i < n; i++) {
		printf "config host '\''host%d'\''\n\toption name '\''entry %d'\''\n\toption ip '\''10.%d.%d.1'\''\n\toption enabled '\''1'\''\n\n", i, i, int(i / 250) % 256, i % 250 } }' > "$t/c/big"
	awk -v n="$1" 'BEGIN { for (i = 0; i < n; i++) {
		printf "[host \"host%d\"]\n\tname = entry %d\n\tip = 10.%d.%d.1\n\tenabled = 1\n", i, i, int(i / 250) % 256, i % 250 } }' > "$t/big.ini"
}
gen 10000

now() { date +%s%N; }
per_run() { # start end runs -> milliseconds per run
	echo "$1 $2 $3" | awk '{ printf "%.2f", ($2 - $1) / $3 / 1e6 }'
}
# timed RUNS COMMAND...: milliseconds per run of the command.
timed() {
	n=$1; shift
	start=$(now); i=0
	while [ $i -lt "$n" ]; do "$@" >/dev/null; i=$((i + 1)); done
	per_run "$start" "$(now)" "$n"
}
# set_commit I: one change and its commit, as a script makes it.
set_commit() {
	"$q" -c "$t/c" -p "$t/s" set "big.host5000.ip=10.0.0.$(($1 % 250))"
	"$q" -c "$t/c" -p "$t/s" commit big
}
git_set() {
	git config --file "$t/big.ini" host.host5000.ip "10.0.0.$(($1 % 250))"
}
# peak COMMAND...: the peak resident size of the command in KiB.
peak() {
	/usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1
}

[ "$("$q" -c "$t/c" get big.host9999.ip)" = "10.39.249.1" ]
[ "$(git config --file "$t/big.ini" host.host9999.ip)" = "10.39.249.1" ]

qget=$(timed "$runs" "$q" -c "$t/c" -p "$t/s" get big.host9999.ip)
gget=$(timed "$runs" git config --file "$t/big.ini" host.host9999.ip)
"$q" -c "$t/c" -p "$t/s2" set big.host1.name=changed
qpend=$(timed "$runs" "$q" -c "$t/c" -p "$t/s2" get big.host9999.ip)
rm -f "$t/s2/big"

cruns=$((runs / 4))
start=$(now); i=0
while [ $i -lt "$cruns" ]; do set_commit $i; i=$((i + 1)); done
commit=$(per_run "$start" "$(now)" "$cruns")
[ "$("$q" -c "$t/c" get big.host5000.ip)" = "10.0.0.$(((cruns - 1) % 250))" ]
start=$(now); i=0
while [ $i -lt "$cruns" ]; do git_set $i; i=$((i + 1)); done
gset=$(per_run "$start" "$(now)" "$cruns")

size10=$(wc -c < "$t/c/big")
gen 100000
size100=$(wc -c < "$t/c/big")
"$q" -c "$t/c" -p "$t/s" set big.host50000.ip=10.0.0.1
qpeak=$(peak "$q" -c "$t/c" -p "$t/s" commit big)
[ "$("$q" -c "$t/c" get big.host50000.ip)" = "10.0.0.1" ]
gpeak=$(peak git config --file "$t/big.ini" host.host50000.ip 10.0.0.1)

echo "file: $size10 bytes, 10000 sections"
echo "qconf get (whole process):           $qget ms"
echo "qconf get, one change staged:        $qpend ms"
echo "git config --file (same value):      $gget ms"
echo "qconf set + commit of one option:    $commit ms"
echo "git config --file set of one option: $gset ms"
echo "file: $size100 bytes, 100000 sections"
echo "qconf commit of one option, peak:    $qpeak KiB"
echo "git config --file set, peak:         $gpeak KiB"
