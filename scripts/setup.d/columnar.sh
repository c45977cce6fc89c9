#!/usr/bin/env bash
# Installs the pinned outside parquet and Arrow readers/writers the interop tests and benchmarks use.
set -euo pipefail
if ! command -v npm >/dev/null 2>&1; then
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    $SUDO apt-get -o DPkg::Lock::Timeout=900 install -y --no-install-recommends npm
fi
cd "$(dirname "$0")/../../tests/interop"
if [ -d node_modules ] && cmp -s package-lock.json node_modules/.velmora-lock; then
    exit 0
fi
npm ci --no-audit --no-fund
cp package-lock.json node_modules/.velmora-lock
