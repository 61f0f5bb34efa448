#!/usr/bin/env bash
# Installs ONNX Runtime for node (the CPU build shipped in the package; its install script,
# which fetches GPU providers, is skipped) into a cache folder outside the clone, once.
# Prints the folder on the last line of standard output; its node_modules holds the package.
set -euo pipefail

VERSION="1.30.0"
die() { echo "install-onnxruntime: $*" >&2; exit 1; }
command -v node >/dev/null || die "node is required"
command -v npm >/dev/null || die "npm is required"

source "$(dirname "${BASH_SOURCE[0]}")/../../tools/cache-install.sh"
DEST="${KAVRI_CACHE:-$HOME/.cache/kavri}/bench-onnxruntime-$VERSION"

fill() {
    echo '{"name": "kavri-bench-onnxruntime", "private": true}' > "$1/package.json"
    (cd "$1" && npm install --ignore-scripts --no-audit --no-fund --loglevel=error \
        "onnxruntime-node@$VERSION" >&2) || die "npm install failed"
    (cd "$1" && node -e 'require("onnxruntime-node")' >&2) || die "onnxruntime-node does not load"
}

# Several runs may start at once: one installs, the others wait.
cache_install install-onnxruntime "$DEST" fill
echo "$DEST"
