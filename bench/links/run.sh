#!/bin/sh
# The TCP/UDP links at a full 460800-baud board stream: linkhub CPU, memory
# and board-to-peer latency, side by side with str2str relaying the same
# stream (release build in $BUILD_DIR, default build-rel).
top=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR="${BUILD_DIR:-$top/build-rel}" exec /usr/bin/python3 "$top/bench/links/bench_links.py" "$@"
