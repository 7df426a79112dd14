#!/bin/sh
# Whole-frame check of the rover's corrections: cost per kB on real RTCM 3
# and on hostile input (release build in $BUILD_DIR).
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
: "${BUILD_DIR:=$top/build-rel}"
bin="$BUILD_DIR/bench/rtcm/bench_rtcm"
[ -x "$bin" ] || { echo "bench_rtcm is not built in $BUILD_DIR"; exit 1; }
"$bin" "$@"
