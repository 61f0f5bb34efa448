#!/usr/bin/env bash
# Everything a fresh Debian 12 machine needs: packages, the pinned ggml (cached), and the build.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
    build-essential cmake pkg-config git ca-certificates
    xtensor-dev xtl-dev libonig-dev libfmt-dev nlohmann-json3-dev libstb-dev
    libgtest-dev libbenchmark-dev libutf8proc-dev python3-numpy python3-torch
    libomp-dev libopencv-core-dev libopencv-imgproc-dev libopencv-imgcodecs-dev libpolyclipping-dev ffmpeg
    libtiff-dev libwebp-dev libjpeg-dev zlib1g-dev
    imagemagick netpbm
)
command -v npm >/dev/null || PACKAGES+=(nodejs npm)

bash tools/install-packages.sh "${PACKAGES[@]}"

GGML_PREFIX="$(bash tools/build-ggml.sh | tail -n 1)"
echo "setup: ggml at $GGML_PREFIX"

BUILD_DIR="${KAVRI_BUILD_DIR:-build}"
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$GGML_PREFIX" -Dggml_DIR="$GGML_PREFIX/lib/cmake/ggml" >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)"
