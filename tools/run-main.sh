#!/usr/bin/env bash
# The main job: kavri-host loads the plug-in the way a host application does, lists the
# compute devices and streams an answer about a picture. Unless --model-dir or --model is
# given, it first writes tiny random-weight models (so the answer is noise). Arguments go to
# `kavri-host chat` after the defaults below, so they can override them (kavri-host --help).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${KAVRI_BUILD_DIR:-build}"
GGML_PREFIX="$(bash tools/build-ggml.sh | tail -n 1)"
export KAVRI_PLUGIN_PATH="${KAVRI_PLUGIN_PATH:-$GGML_PREFIX}"
BIN="$BUILD_DIR/bin"

"$BIN/kavri-host" devices

for arg in "$@"; do
    case "$arg" in
        --model | --model-dir) exec "$BIN/kavri-host" chat "$@" ;;
    esac
done

MODELS="$(mktemp -d "${TMPDIR:-/tmp}/kavri-models.XXXXXX")"
trap 'rm -rf "$MODELS"' EXIT
"$BIN/kavri-tiny-models" "$MODELS"
"$BIN/kavri-host" chat --model-dir "$MODELS" --image "$MODELS/picture.png" \
    --prompt "Describe this picture." --max-tokens 24 \
    --seed 42 --temp 0.8 --top-k 40 --top-p 0.95 --min-p 0.05 --repeat-penalty 1.1 "$@"
