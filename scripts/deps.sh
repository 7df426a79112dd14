#!/bin/sh
# Installs every Debian package that building, running and testing need.
# Idempotent: packages already installed are skipped. Non-interactive.
set -eu

PKGS="
build-essential cmake make pkg-config git
libgtest-dev libgmock-dev libbenchmark-dev
libboost-dev libspdlog-dev libfmt-dev libssl-dev
busybox faketime util-linux procps iproute2 psmisc
python3 python3-pytest python3-websockets
curl wrk lighttpd rtklib valgrind libjpeg-turbo-progs openssl
time libclang-rt-14-dev
"

missing=""
for p in $PKGS; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ -z "$missing" ]; then
    echo "deps: all packages present"
    exit 0
fi

echo "deps: installing$missing"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing
