#!/bin/sh
# Build the firmware, lay out its root tree and boot it (tools/boot.sh).
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
sh "$top/tools/deps.sh"
build=${BUILD:-$top/build}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build"
echo "build done"
sh "$top/tools/stage-root" "$build"
exec sh "$top/tools/boot.sh" "$@" "$build"
