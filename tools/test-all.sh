#!/bin/sh
# Build everything and run every test (unit, shell and sandbox).
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$top/build}
sh "$top/tools/build.sh" "$build"
ctest --test-dir "$build" --output-on-failure -j"${JOBS:-8}" --timeout 600
