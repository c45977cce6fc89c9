#!/usr/bin/env bash
# Installs the CPU ONNX Runtime library libonnxruntime.so.1 as /usr/local/lib/libonnxruntime.so.1.
# Debian 12 does not package ONNX Runtime; the npm package onnxruntime-node ships the Linux x64
# library. It is fetched with `npm pack` and unpacked with tar: `npm install` would run the
# package's install script, which downloads more. Idempotent: a library of the pinned version in
# place is left alone.
set -euo pipefail

version="1.30.0"
dest="/usr/local/lib/libonnxruntime.so.1"
stamp="/usr/local/lib/.libonnxruntime.version"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

if [ -f "$dest" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$version" ]; then
    echo "onnxruntime: $dest ($version) already installed"
    exit 0
fi

if ! command -v npm >/dev/null; then
    echo "onnxruntime: npm (from Node.js) is needed to fetch onnxruntime-node@${version}" >&2
    exit 1
fi

case "$(uname -m)" in
    x86_64) arch="x64" ;;
    aarch64) arch="arm64" ;;
    *) echo "onnxruntime: no onnxruntime-node library for $(uname -m)" >&2; exit 1 ;;
esac

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent "onnxruntime-node@${version}" >/dev/null)
tarball="$(ls "$work"/onnxruntime-node-*.tgz)"
member="package/bin/napi-v6/linux/${arch}/libonnxruntime.so.1"
tar -xzf "$tarball" -C "$work" "$member"

$SUDO install -m 0644 "$work/$member" "$dest.tmp"
$SUDO mv -f "$dest.tmp" "$dest"
echo "$version" | $SUDO tee "$stamp" >/dev/null
$SUDO ldconfig
echo "onnxruntime: installed $dest ($version)"
