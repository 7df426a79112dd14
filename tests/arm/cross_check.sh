#!/bin/sh
# Checks that the ARM build and the native build agree on the bytes that
# leave a process. The ARM program runs through $LH_ARM_RUN (the emulator
# command line the ARM build's tests use).
#
#   cross_check.sh layout  NATIVE_LAYOUT_IMAGE ARM_LAYOUT_IMAGE
#       configuration record and segment images: written by each build,
#       read back field by field by the other, and byte-identical
#   cross_check.sh rnxconv NATIVE_RNXCONV ARM_RNXCONV
#       the shared recording converted by both: identical RINEX files
#       (both runs see the same frozen wall clock through faketime, which
#       only preloads into the two processes, so the header's run date agrees)
set -eu
mode=$1
native=$2
arm=$3
: "${LH_ARM_RUN:?LH_ARM_RUN must hold the emulator command line}"

tmp=$(mktemp -d /tmp/cross_check.XXXXXX)
trap 'rm -rf "$tmp"' EXIT INT TERM

case "$mode" in
layout)
    mkdir "$tmp/x86" "$tmp/arm"
    "$native" write "$tmp/x86"
    echo "x86 image read on ARM:"
    $LH_ARM_RUN "$arm" check "$tmp/x86"
    $LH_ARM_RUN "$arm" write "$tmp/arm"
    echo "ARM image read on x86:"
    "$native" check "$tmp/arm"
    for f in config.ini recv.seg send.seg; do
        cmp "$tmp/x86/$f" "$tmp/arm/$f"
        echo "$f: $(wc -c <"$tmp/arm/$f") bytes, identical"
    done
    ;;
rnxconv)
    top=$(cd "$(dirname "$0")/../.." && pwd)
    rec=/work/shared/data/recordings/oemv_200911218.gps
    [ -f "$rec" ] || rec="$top/../shared/data/recordings/oemv_200911218.gps"
    [ -f "$rec" ] || { echo "recording not found: $rec" >&2; exit 1; }
    mkdir "$tmp/x86" "$tmp/arm"
    cp "$rec" "$tmp/x86/rec.gps"
    cp "$rec" "$tmp/arm/rec.gps"
    # A frozen clock through libfaketime's preload itself: the faketime
    # command's named semaphore is keyed by its pid and refuses to start when
    # a killed run left one with the same pid behind.
    fake=$(ls /usr/lib/*/faketime/libfaketime.so.1 2>/dev/null | head -n 1)
    [ -n "$fake" ] || { echo "libfaketime not found" >&2; exit 1; }
    clock='2026-03-04 05:06:07'
    # the native program is the sanitizer build: faketime preloads ahead of ASan
    (cd "$tmp/x86" && ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}:verify_asan_link_order=0" \
        LD_PRELOAD="$fake" FAKETIME="$clock" "$native" -p rec.gps >stdout.txt)
    # -U keeps faketime's x86 preload out of the emulated program
    (cd "$tmp/arm" && LD_PRELOAD="$fake" FAKETIME="$clock" $LH_ARM_RUN -U LD_PRELOAD "$arm" -p rec.gps >stdout.txt)
    for f in rec.gps_MO.rnx rec.gps_MN.rnx; do
        [ -s "$tmp/x86/$f" ] || { echo "native build wrote no $f" >&2; exit 1; }
        cmp "$tmp/x86/$f" "$tmp/arm/$f"
        echo "$f: $(wc -c <"$tmp/arm/$f") bytes, identical"
    done
    # what it prints too, but for the folder it ran in
    sed "s|$tmp/x86/|DIR/|g" "$tmp/x86/stdout.txt" >"$tmp/x86.out"
    sed "s|$tmp/arm/|DIR/|g" "$tmp/arm/stdout.txt" >"$tmp/arm.out"
    cmp "$tmp/x86.out" "$tmp/arm.out"
    echo "printed text: $(wc -l <"$tmp/arm.out") lines, identical"
    ;;
*)
    echo "unknown check: $mode" >&2
    exit 2
    ;;
esac
