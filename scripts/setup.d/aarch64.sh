#!/usr/bin/env bash
# The arm64 libraries that the aarch64 build of the decoder and its tests link, through multiarch.
# Idempotent: adds the architecture and installs only what is missing. Skipped on a machine whose
# own architecture is arm64 (the native packages serve) or without the cross compiler.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

if [ "$(dpkg --print-architecture)" = "arm64" ]; then exit 0; fi
if ! command -v aarch64-linux-gnu-g++ >/dev/null 2>&1; then
    echo "aarch64: no cross compiler, skipped"
    exit 0
fi

packages=(libgtest-dev:arm64 libfmt-dev:arm64 libtbb-dev:arm64 libyaml-dev:arm64)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -eq 0 ]; then exit 0; fi

if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    $SUDO dpkg --add-architecture arm64
fi
$SUDO apt-get -o DPkg::Lock::Timeout=900 update
$SUDO apt-get -o DPkg::Lock::Timeout=900 install -y --no-install-recommends "${missing[@]}"
