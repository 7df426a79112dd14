#!/bin/sh
# linkhub CPU and memory: idle, and at a full 460800-baud board stream with
# one WebSocket client (release build in $BUILD_DIR).
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
: "${BUILD_DIR:=$top/build-rel}"
export BUILD_DIR
export PYTHONPATH="$top/tools/devroot:$top/tools/boardsim:$top/tests/system${PYTHONPATH:+:$PYTHONPATH}"
exec /usr/bin/python3 "$top/bench/linkhub/bench_linkhub.py" "$@"
