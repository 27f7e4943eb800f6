#!/bin/sh
# Daemon memory per idle connection and under hostile loads:
#   sh bench/hub/hubd_memory_bench.sh BUILD_DIR [ROOT]
# In a sandbox over the staged root, hubd runs with 1,024 descriptors; the
# loads are those a local user could try: many idle connections (also past
# the descriptor limit), objects with 1 MiB signatures, connections holding a
# partial 1 MiB message, calls with descriptors to an owner that never reads,
# and requests whose forwarded form would exceed the message limit.
set -e
build=$(cd "${1:?usage: hubd_memory_bench.sh BUILD_DIR [ROOT]}" && pwd)
root=${2:-$build/root}
here=$(cd "$(dirname "$0")" && pwd)
scr=$(mktemp -d)
trap 'rm -rf "$scr"' EXIT
cp "$build/bench/hub/hub_load" "$scr/"
cat > "$scr/run.sh" <<'EOF2'
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
S=/var/run/hub.sock
start() {
	rm -f $S
	( ulimit -n 1024; exec /sbin/hubd ) &
	HUBD=$!
	while [ ! -S $S ]; do usleep 10000; done
	usleep 50000
}
stop() { kill $HUBD; wait $HUBD 2>/dev/null || true; }
load() { start; /scratch/hub_load $S $HUBD "$@"; stop; }
load idle 100
load pinged 500
load idle 1100
load -u 65534 objects 1000
load -u 65534 partial 1000
load fds 2000
load oversize
EOF2
sh "$here/../../tools/sandbox" -r "$root" -s "$scr" -- /bin/sh /scratch/run.sh
