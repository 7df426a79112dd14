#!/bin/sh
# Bridge benchmark: throughput both ways, CPU at the UART's full rate,
# send latency. Needs the release build in $BUILD_DIR (make bench).
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
: "${BUILD_DIR:=$top/build-rel}"
export BUILD_DIR
export PYTHONPATH="$top/tools/devroot:$top/tools/boardsim${PYTHONPATH:+:$PYTHONPATH}"
exec /usr/bin/python3 "$top/bench/app/bench_app.py"
