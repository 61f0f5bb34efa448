#!/usr/bin/env bash
# The main job: a conversation with an image through the vision-language pipeline and an
# image through the OCR pipeline, on tiny generated models unless model paths are given
# (see `kavri-demo` options, passed through).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${KAVRI_BUILD_DIR:-build}"
GGML_PREFIX="$(bash tools/build-ggml.sh | tail -n 1)"
export KAVRI_PLUGIN_PATH="${KAVRI_PLUGIN_PATH:-$GGML_PREFIX}"
"$BUILD_DIR/bin/kavri-info"
"$BUILD_DIR/bin/kavri-demo" "$@"
