#!/bin/sh
# Build the firmware, lay out its root tree and boot it (tools/boot.sh).
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$top/build}
sh "$top/tools/build.sh" "$build"
echo "build done"
sh "$top/tools/stage-root" "$build"
exec sh "$top/tools/boot.sh" "$@" "$build"
