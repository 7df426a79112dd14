#!/bin/sh
# Runs every test: the layering check, pyflakes on the Python files and the
# sandbox safety check first, then the unit tests (ctest), the ARM build's
# tests under qemu-arm (when ARM_BUILD_DIR names it), then the Python tests
# of the real binaries.
# Every stage runs even when an earlier one failed. At the end: one summary
# line with each stage's counts and times and the wall time (from
# MAKE_STARTED, seconds since the epoch, when `make test` passes it), then
# as the very last line "total: N passed, M failed". The exit status is 0
# only when nothing failed.
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
: "${BUILD_DIR:=$top/build}"
export BUILD_DIR
PY=/usr/bin/python3
export PYTHONPATH="$top/tools/devroot:$top/tools/boardsim:$top/tests/system${PYTHONPATH:+:$PYTHONPATH}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:verify_asan_link_order=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

started=$(date +%s)
: "${MAKE_STARTED:=$started}"
log=$(mktemp -d /tmp/run_tests.XXXXXX)
trap 'rm -rf "$log"' EXIT
summary=""
total_passed=0
total_failed=0

# record <stage name> <passed> <failed> <seconds>
record() {
    summary="$summary${summary:+; }$1: $2 passed, $3 failed ($4 s)"
    total_passed=$((total_passed + $2))
    total_failed=$((total_failed + $3))
}

# Counts from a ctest log ("N tests failed out of M"); a run that printed
# no such line (it could not start, or it crashed) counts as one failure.
ctest_stage() {
    name=$1
    dir=$2
    t0=$(date +%s)
    (cd "$dir" && ctest --output-on-failure -j 2) 2>&1 | tee "$log/ctest.out"
    line=$(grep -E '[0-9]+ tests? failed out of [0-9]+' "$log/ctest.out" | tail -n 1)
    if [ -n "$line" ]; then
        failed=$(echo "$line" | sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/')
        all=$(echo "$line" | sed -E 's/.* tests? failed out of ([0-9]+).*/\1/')
        # tests ctest lists as not run (skipped) passed nothing
        notrun=$(sed -n '/^The following tests did not run:/,/^$/p' "$log/ctest.out" | grep -cE '^[[:space:]]+[0-9]+ - ')
        record "$name" $((all - failed - notrun)) $((failed + notrun)) $(($(date +%s) - t0))
    else
        record "$name" 0 1 $(($(date +%s) - t0))
    fi
}

# Counts from pytest's closing line ("3 passed, 1 failed, 2 errors in 4.5s");
# errors count as failures, and so does a run without that line.
pytest_stage() {
    name=$1
    shift
    t0=$(date +%s)
    $PY -m pytest -q -p no:cacheprovider "$@" 2>&1 | tee "$log/pytest.out"
    line=$(grep -E '^(=+ )?[0-9]+ (passed|failed|error)' "$log/pytest.out" | tail -n 1)
    if [ -n "$line" ]; then
        count() { echo "$line" | grep -oE "[0-9]+ $1" | grep -oE '[0-9]+' || echo 0; }
        record "$name" "$(count passed)" $(($(count failed) + $(count 'errors?') + $(count skipped))) \
            $(($(date +%s) - t0))
    else
        record "$name" 0 1 $(($(date +%s) - t0))
    fi
}

cd "$top"
t0=$(date +%s)
if $PY scripts/check_layers.py; then
    record "layering check" 1 0 $(($(date +%s) - t0))
else
    record "layering check" 0 1 $(($(date +%s) - t0))
fi
# Python of the tests, benchmarks and tools: unused or undefined names and
# shadowed imports (pyflakes) fail here rather than hide a broken helper.
t0=$(date +%s)
pyfiles=$(git ls-files '*.py' 2>/dev/null || find . -name '*.py' ! -path './build*')
# shellcheck disable=SC2086
if $PY -m pyflakes $pyfiles; then
    record "pyflakes" 1 0 $(($(date +%s) - t0))
else
    record "pyflakes" 0 1 $(($(date +%s) - t0))
fi
if [ -f tests/system/test_00_sandbox_safety.py ]; then
    pytest_stage "sandbox safety" tests/system/test_00_sandbox_safety.py
fi

ctest_stage "unit native" "$BUILD_DIR"

if [ -n "${ARM_BUILD_DIR:-}" ]; then
    echo "ARM build ($ARM_BUILD_DIR) under qemu-arm:"
    ctest_stage "unit ARM" "$ARM_BUILD_DIR"
fi

pytests=$(find tests/system app linkhub rnxconv cq50 tools scripts -name 'test_*.py' \
              ! -name test_00_sandbox_safety.py 2>/dev/null | sort)
if [ -n "$pytests" ]; then
    # The system tests wait on programs, peers and clocks far more than they
    # compute: SYSTEM_TEST_WORKERS processes (3 by default) run them, each
    # a file at a time, so a file's shared fixtures are made once. Every
    # test has its own sandbox (namespaces, veth, root); 0 runs them in
    # this process.
    workers=${SYSTEM_TEST_WORKERS:-3}
    dist=""
    [ "$workers" -gt 0 ] && dist="-n $workers --dist loadfile"
    # shellcheck disable=SC2086
    pytest_stage "system" $dist $pytests
fi

now=$(date +%s)
echo
echo "summary: $summary; wall $(((now - MAKE_STARTED) / 60)) min $(((now - MAKE_STARTED) % 60)) s" \
     "(tests $(((now - started) / 60)) min $(((now - started) % 60)) s)"
echo "total: $total_passed passed, $total_failed failed"
[ "$total_failed" -eq 0 ]
