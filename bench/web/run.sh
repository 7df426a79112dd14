#!/bin/sh
# The status route of the real linkhub under load: wrk with 50 keep-alive
# connections against /api/status while a caster streams corrections, next
# to a small static file for reference (release build in $BUILD_DIR,
# default build-rel).
top=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR="${BUILD_DIR:-$top/build-rel}" exec /usr/bin/python3 "$top/bench/web/bench_status.py" "$@"
