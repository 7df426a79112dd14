#!/bin/sh
# Event manager figures: poll wake-up and idle return, TCP and WebSocket
# push rates, idle CPU with the daemon's timers, and HTTP requests per
# second from wrk (50 keep-alive connections). Uses the release build.
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
: "${BUILD_DIR:=$top/build-rel}"
bin="$BUILD_DIR/bench/net/lh_net_bench"
[ -x "$bin" ] || { echo "missing $bin (build the release tree first)"; exit 1; }

"$bin" poll
"$bin" push
"$bin" ws
"$bin" idle 10

out=$(mktemp)
"$bin" http 12 >"$out" &
srv=$!
trap 'kill $srv 2>/dev/null || true; rm -f "$out" "$out.wrk"' EXIT
i=0
while ! grep -q PORT "$out" && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
port=$(awk '/PORT/ {print $2}' "$out")
wrk -t2 -c50 -d10s --latency "http://127.0.0.1:$port/api/getApnAuthType" >"$out.wrk"
awk '/Requests\/sec/ {printf "HTTP, wrk 50 keep-alive connections: %s requests/s\n", $2}
     /^ +50%/ {p50=$2} /^ +99%/ {p99=$2}
     END {printf "HTTP latency: median %s, 99th percentile %s\n", p50, p99}' "$out.wrk"
grep -E "Socket errors|Non-2xx" "$out.wrk" || true
wait $srv || true
grep -v PORT "$out" || true
