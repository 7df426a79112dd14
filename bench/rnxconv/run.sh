#!/bin/sh
# rnxconv against convbin on large recordings built from the real one.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
exec /usr/bin/python3 "$here/bench_rnxconv.py" "$@"
