#!/bin/sh
# NTRIP client: caster-to-board latency beside str2str, a sustained
# 100 kbit/s stream without loss, reconnect after a caster restart, and
# latency of NTRIP 1.0, 2.0 and 2.0 over TLS against the tests' own caster
# (release build in $BUILD_DIR, default build-rel). --full: ten minutes of
# sustained stream.
top=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR="${BUILD_DIR:-$top/build-rel}" exec /usr/bin/python3 "$top/bench/ntrip/bench_ntrip.py" "$@"
