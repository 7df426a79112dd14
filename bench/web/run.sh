#!/bin/sh
# Port 80 in figures: linkhub against lighttpd (wrk), memory with idle and
# stalled clients, main-loop turn under attack (release build in $BUILD_DIR,
# default build-rel).
top=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR="${BUILD_DIR:-$top/build-rel}" exec /usr/bin/python3 "$top/bench/web/bench_web.py" "$@"
