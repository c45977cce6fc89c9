#!/usr/bin/env bash
# Installs everything velmora-profiler needs to build and test, from Debian 12 packages.
# Idempotent; the only install step. Nothing is downloaded at build or run time.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

packages=(
    # build
    build-essential cmake ninja-build pkg-config ccache git
    # tests and benchmarks
    libgtest-dev libgmock-dev libbenchmark-dev
    # libraries
    nlohmann-json3-dev libyaml-dev libtomlplusplus-dev libfmt-dev libtbb-dev
    libzstd-dev liblz4-dev libsnappy-dev zlib1g-dev
    libflatbuffers-dev flatbuffers-compiler
    libpng-dev libzip-dev libcurl4-openssl-dev libicu-dev
    linux-libc-dev libdrm-dev
    # test oracles
    libjpeg-turbo-progs libturbojpeg0-dev
    python3 python3-numpy python3-pil python3-yaml
    protobuf-compiler python3-protobuf
    jq zip unzip pngcheck
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update
    $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

echo "setup: all packages present"
