#!/bin/sh
# Prints the cq50 capture-to-viewer figures (release build in $BUILD_DIR).
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
: "${BUILD_DIR:=$top/build-rel}"
exec "$BUILD_DIR/bench/cq50/cq50_bench" "$@"
