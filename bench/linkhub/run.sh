#!/bin/sh
# linkhub CPU and memory: idle, and at a full 460800-baud board stream with
# one WebSocket client (release build in $BUILD_DIR, default build-rel).
top=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR="${BUILD_DIR:-$top/build-rel}" exec /usr/bin/python3 "$top/bench/linkhub/bench_linkhub.py" "$@"
