#!/bin/sh
# Installs the Debian packages the suite needs to build, test and run.
# Safe to run repeatedly: it only calls apt-get when something is missing.
set -e

PACKAGES="cmake ninja-build g++ clang libclang-rt-14-dev pkg-config \
libgtest-dev libgmock-dev libbenchmark-dev libopenblas-dev libjpeg-dev \
ffmpeg python3 python3-numpy nodejs sentencepiece perl tmux \
libfftw3-dev espeak-ng ccache"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
# npm comes with some Node.js builds and as its own package with Debian's.
command -v npm >/dev/null 2>&1 || missing="$missing npm"
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then SUDO=""; else SUDO="sudo"; fi
echo "setup: installing$missing"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
