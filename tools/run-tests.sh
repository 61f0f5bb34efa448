#!/usr/bin/env bash
# Runs every test of a tree that tools/setup.sh has built.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${KAVRI_BUILD_DIR:-build}"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" --timeout 600
