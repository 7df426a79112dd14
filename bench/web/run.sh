#!/bin/sh
# Port 80 in figures (release build in $BUILD_DIR, default build-rel):
# linkhub against lighttpd (wrk), memory with idle and stalled clients, the
# main-loop turn under attack; then the status route under 50 keep-alive
# clients while a caster streams corrections, next to a small static file;
# and /api/getimei under 50 keep-alive clients while the five client link
# slots stream and the NTRIP client passes corrections, with the correction
# latency to the board with and without that load; and the routes whose
# tools take 5 s, with the board stream and the longest main-loop turn.
set -e
top=$(cd "$(dirname "$0")/../.." && pwd)
export BUILD_DIR="${BUILD_DIR:-$top/build-rel}"
/usr/bin/python3 "$top/bench/web/bench_web.py" "$@"
/usr/bin/python3 "$top/bench/web/bench_status.py"
/usr/bin/python3 "$top/bench/web/bench_imei_links.py"
/usr/bin/python3 "$top/bench/web/bench_slow_routes.py"
