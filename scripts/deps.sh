#!/bin/sh
# Installs every Debian package that building, running and testing need.
# Idempotent: packages already installed are skipped. Non-interactive.
set -eu

PKGS="
build-essential cmake make pkg-config git
libgtest-dev libgmock-dev libbenchmark-dev
libboost-dev libspdlog-dev libfmt-dev libssl-dev
busybox faketime util-linux procps iproute2 psmisc
python3 python3-pytest python3-pytest-xdist python3-websockets python3-pyflakes gpsd-clients
curl wrk lighttpd rtklib valgrind libjpeg-turbo-progs openssl
chromium chromium-driver python3-selenium
time libclang-rt-14-dev linux-perf
crossbuild-essential-armhf qemu-user
libgtest-dev:armhf libgmock-dev:armhf
libboost-dev:armhf libspdlog-dev:armhf libfmt-dev:armhf libssl-dev:armhf
"

# The ARM build's libraries come from Debian's armhf packages (multiarch).
# qemu-user runs its programs when named explicitly (qemu-arm -L ...); no
# binfmt handler is installed or registered.
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    echo "deps: adding the armhf architecture"
    $SUDO dpkg --add-architecture armhf
fi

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
export DEBIAN_FRONTEND=noninteractive
# wait for a dpkg lock another apt run holds instead of failing
$SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
# shellcheck disable=SC2086
$SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends $missing
