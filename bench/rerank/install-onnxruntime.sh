#!/usr/bin/env bash
# Installs ONNX Runtime for node (the CPU build shipped in the package; its install script,
# which fetches GPU providers, is skipped) into a cache folder outside the clone, once.
# Prints the folder on the last line of standard output; its node_modules holds the package.
set -euo pipefail

VERSION="1.30.0"
die() { echo "install-onnxruntime: $*" >&2; exit 1; }
command -v node >/dev/null || die "node is required"
command -v npm >/dev/null || die "npm is required"

CACHE_ROOT="${KAVRI_CACHE:-$HOME/.cache/kavri}"
DEST="$CACHE_ROOT/bench-onnxruntime"

if [ -f "$DEST/.complete-$VERSION" ]; then
    echo "$DEST"
    exit 0
fi

mkdir -p "$CACHE_ROOT"
# Several runs may start at once: one installs, the others wait.
exec 9>"$DEST.lock"
flock 9
if [ ! -f "$DEST/.complete-$VERSION" ]; then
    WORK="$(mktemp -d "$CACHE_ROOT/.bench-onnxruntime.XXXXXX")"
    trap 'rm -rf "$WORK"' EXIT
    echo '{"name": "kavri-bench-onnxruntime", "private": true}' > "$WORK/package.json"
    echo "install-onnxruntime: installing onnxruntime-node@$VERSION into $DEST" >&2
    (cd "$WORK" && npm install --ignore-scripts --no-audit --no-fund --loglevel=error \
        "onnxruntime-node@$VERSION" >&2) || die "npm install failed"
    (cd "$WORK" && node -e 'require("onnxruntime-node")' >&2) || die "onnxruntime-node does not load"
    rm -rf "$DEST"
    touch "$WORK/.complete-$VERSION"
    mv "$WORK" "$DEST"
    trap - EXIT
fi
echo "$DEST"
