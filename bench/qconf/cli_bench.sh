#!/bin/sh
# Whole-process figures for the qconf tool on a 10,000-section package:
# `qconf get` of one option against `git config --file` reading the same value
# from an equivalent INI file, and the commit of one changed option.
# Usage: sh bench/qconf/cli_bench.sh BUILD_DIR [RUNS]
set -e
build=${1:?usage: cli_bench.sh BUILD_DIR [RUNS]}
runs=${2:-200}
q="$build/qconf/qconf"
t=$(mktemp -d /tmp/qconf-bench.XXXXXX)
trap 'rm -rf "$t"' EXIT
mkdir -p "$t/c" "$t/s"

awk 'BEGIN { for (i = 0; i < 10000; i++) {
	printf "config host '\''host%d'\''\n\toption name '\''entry %d'\''\n\toption ip '\''10.%d.%d.1'\''\n\toption enabled '\''1'\''\n\n", i, i, int(i / 250), i % 250 } }' > "$t/c/big"
awk 'BEGIN { for (i = 0; i < 10000; i++) {
	printf "[host \"host%d\"]\n\tname = entry %d\n\tip = 10.%d.%d.1\n\tenabled = 1\n", i, i, int(i / 250), i % 250 } }' > "$t/big.ini"

now() { date +%s%N; }
per_run() { # start end runs -> milliseconds per run
	echo "$1 $2 $3" | awk '{ printf "%.2f", ($2 - $1) / $3 / 1e6 }'
}

[ "$("$q" -c "$t/c" get big.host9999.ip)" = "10.39.249.1" ]
[ "$(git config --file "$t/big.ini" host.host9999.ip)" = "10.39.249.1" ]

start=$(now); i=0
while [ $i -lt "$runs" ]; do "$q" -c "$t/c" get big.host9999.ip >/dev/null; i=$((i + 1)); done
qget=$(per_run "$start" "$(now)" "$runs")

start=$(now); i=0
while [ $i -lt "$runs" ]; do git config --file "$t/big.ini" host.host9999.ip >/dev/null; i=$((i + 1)); done
gget=$(per_run "$start" "$(now)" "$runs")

cruns=$((runs / 4)); start=$(now); i=0
while [ $i -lt "$cruns" ]; do
	"$q" -c "$t/c" -p "$t/s" set "big.host5000.ip=10.0.0.$((i % 250))"
	"$q" -c "$t/c" -p "$t/s" commit big
	i=$((i + 1))
done
commit=$(per_run "$start" "$(now)" "$cruns")

echo "file: $(wc -c < "$t/c/big") bytes, 10000 sections"
echo "qconf get (whole process):      $qget ms"
echo "git config --file (same value): $gget ms"
echo "qconf set + commit of one option: $commit ms"
