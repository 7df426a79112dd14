#!/bin/sh
# Runs every benchmark (bench/<name>/run.sh) against the release build and
# prints its figures.
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
: "${BUILD_DIR:=$top/build-rel}"
export BUILD_DIR
for r in "$top"/bench/*/run.sh; do
    [ -x "$r" ] || continue
    echo "== $(basename "$(dirname "$r")")"
    "$r" || echo "benchmark $(basename "$(dirname "$r")") failed"
done
