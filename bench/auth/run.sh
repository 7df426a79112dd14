#!/bin/sh
# Administrator password check: milliseconds per derivation and per repeated
# credential (release build in $BUILD_DIR).
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
: "${BUILD_DIR:=$top/build-rel}"
bin="$BUILD_DIR/bench/auth/bench_auth"
[ -x "$bin" ] || { echo "bench_auth is not built in $BUILD_DIR"; exit 1; }
"$bin" 20
