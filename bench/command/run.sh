#!/bin/sh
# Command layer throughput: bytes per second through Process_UserCommand of
# a realistic board stream, and instructions per byte from callgrind
# (release build in $BUILD_DIR).
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
: "${BUILD_DIR:=$top/build-rel}"
bin="$BUILD_DIR/bench/command/bench_command"
[ -x "$bin" ] || { echo "bench_command is not built in $BUILD_DIR"; exit 1; }

echo "-- with recording frames (the card is absent on a PC: each frame's file open fails)"
"$bin" 60 20 1
echo "-- NMEA, replies and SIC only"
"$bin" 60 20 0

if command -v valgrind >/dev/null 2>&1; then
    out=$(mktemp -d)
    for frames in 1 0; do
        valgrind --tool=callgrind --callgrind-out-file="$out/cg.$frames" \
            --toggle-collect='Process_UserCommand*' "$bin" 10 2 "$frames" >"$out/run.$frames" 2>/dev/null
        bytes=$(sed -n 's/^bytes_processed=//p' "$out/run.$frames")
        ir=$(sed -n 's/^summary: *//p' "$out/cg.$frames" | awk '{print $1}')
        [ -n "$ir" ] || ir=$(sed -n 's/^totals: *//p' "$out/cg.$frames" | awk '{print $1}')
        awk -v ir="$ir" -v b="$bytes" -v f="$frames" \
            'BEGIN { printf "callgrind (frames %s): %d instructions for %d bytes = %.1f instructions per byte\n", f, ir, b, ir / b }'
    done
    rm -rf "$out"
else
    echo "valgrind not installed: no instruction count"
fi
