#!/usr/bin/env bash
# The main job: what the built system can do end to end on this machine.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${KAVRI_BUILD_DIR:-build}"
GGML_PREFIX="$(bash tools/build-ggml.sh | tail -n 1)"
export KAVRI_PLUGIN_PATH="${KAVRI_PLUGIN_PATH:-$GGML_PREFIX}"
"$BUILD_DIR/bin/kavri-info" "$@"
