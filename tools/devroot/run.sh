#!/bin/sh
# `make run`: the whole system in a fresh sandbox with the simulated board.
# Ctrl-C stops it and removes everything it made.
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
: "${BUILD_DIR:=$top/build-rel}"
export BUILD_DIR
export PYTHONPATH="$top/tools/devroot:$top/tools/boardsim${PYTHONPATH:+:$PYTHONPATH}"
exec /usr/bin/python3 "$top/tools/devroot/run_system.py" "$@"
