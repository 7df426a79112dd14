#!/bin/sh
# Figures of the ARM build ($BUILD_ARM): each program's stripped size against
# its budget, the shared libraries it needs (readelf -d NEEDED), and
# linkhub's resident memory under qemu-arm (bench/arm/linkhub_rss.py, in the
# sandbox with the native app from $BUILD_DIR).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
: "${BUILD_ARM:=$top/build-arm}"
: "${BUILD_DIR:=$top/build}"
export BUILD_DIR BUILD_ARM
tmp=$(mktemp -d /tmp/arm_report.XXXXXX)
trap 'rm -rf "$tmp"' EXIT INT TERM

echo "ARM build: $BUILD_ARM ($(grep -m1 '^CMAKE_BUILD_TYPE:' "$BUILD_ARM/CMakeCache.txt" | cut -d= -f2))"
printf '%-8s %10s %10s %-6s %s\n' program stripped budget within NEEDED
# name, path in the build, budget in bytes
for entry in app:app/app:65536 linkhub:linkhub/linkhub:1048576 \
             rnxconv:rnxconv/rnxconv:153600 cq50:cq50/cq50:65536; do
    name=${entry%%:*}
    rest=${entry#*:}
    rel=${rest%%:*}
    budget=${rest#*:}
    arm-linux-gnueabihf-strip -o "$tmp/$name" "$BUILD_ARM/$rel"
    size=$(wc -c <"$tmp/$name")
    needed=$(arm-linux-gnueabihf-readelf -d "$tmp/$name" |
             sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
    ok=yes
    [ "$size" -lt "$budget" ] || ok=NO
    printf '%-8s %7d KB %7d KB %-6s %s\n' "$name" $(((size + 1023) / 1024)) $((budget / 1024)) "$ok" "$needed"
done

echo
if [ "$(id -u)" -eq 0 ]; then
    /usr/bin/python3 "$top/bench/arm/linkhub_rss.py" --arm-build "$BUILD_ARM"
else
    echo "linkhub RSS under qemu-arm: not measured (the sandbox needs root)"
fi
