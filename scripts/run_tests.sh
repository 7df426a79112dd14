#!/bin/sh
# Runs every test: the layering check and the sandbox safety check first,
# then the unit tests (ctest), the ARM build's tests under qemu-arm (when
# ARM_BUILD_DIR names it), then the Python tests of the real binaries.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
: "${BUILD_DIR:=$top/build}"
export BUILD_DIR
PY=/usr/bin/python3
export PYTHONPATH="$top/tools/devroot:$top/tools/boardsim:$top/tests/system${PYTHONPATH:+:$PYTHONPATH}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:verify_asan_link_order=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

cd "$top"
$PY scripts/check_layers.py
if [ -f tests/system/test_00_sandbox_safety.py ]; then
    $PY -m pytest -q -p no:cacheprovider tests/system/test_00_sandbox_safety.py
fi

(cd "$BUILD_DIR" && ctest --output-on-failure -j 2)

if [ -n "${ARM_BUILD_DIR:-}" ]; then
    echo "ARM build ($ARM_BUILD_DIR) under qemu-arm:"
    (cd "$ARM_BUILD_DIR" && ctest --output-on-failure -j 2)
fi

pytests=$(find tests/system app linkhub rnxconv cq50 tools scripts -name 'test_*.py' \
              ! -name test_00_sandbox_safety.py 2>/dev/null | sort)
if [ -n "$pytests" ]; then
    # shellcheck disable=SC2086
    $PY -m pytest -q -p no:cacheprovider $pytests
fi
echo "all tests passed"
