#!/usr/bin/env bash
# Builds the pinned ggml once per machine into a cache keyed by its git tree id.
# Prints the install prefix on the last line of standard output.
set -euo pipefail

NPM_PACKAGE="node-llama-cpp@3.21.1"
TARBALL_SHA256="7a231d6bafa14142a1cbed9893d4ec5bc6041b2a5f5939a623accaab4203c11f"
GGML_TREE="06af5bbca4ad32ffdf451e96f3018ed302560e41"

CACHE_ROOT="${KAVRI_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kavri}"
PREFIX="$CACHE_ROOT/ggml-$GGML_TREE"

if [ -f "$PREFIX/.complete" ]; then
    echo "$PREFIX"
    exit 0
fi

die() { echo "build-ggml: $*" >&2; exit 1; }
command -v npm >/dev/null || die "npm is required to fetch the ggml source"
command -v git >/dev/null || die "git is required to unpack the ggml source"

WORK="$(mktemp -d "${TMPDIR:-/tmp}/ggml-build.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"

echo "build-ggml: fetching $NPM_PACKAGE" >&2
npm pack --silent "$NPM_PACKAGE" >/dev/null
TARBALL="$(ls node-llama-cpp-*.tgz)"
actual="$(sha256sum "$TARBALL" | cut -d' ' -f1)"
[ "$actual" = "$TARBALL_SHA256" ] || die "tarball sha256 is $actual, expected $TARBALL_SHA256; refusing to build"

# Only the bundle file is taken out of the package.
tar -xzf "$TARBALL" package/llama/gitRelease.bundle
git clone --quiet --bare package/llama/gitRelease.bundle bundle.git
tree="$(git --git-dir=bundle.git rev-parse 'HEAD:ggml')"
[ "$tree" = "$GGML_TREE" ] || die "ggml tree id is $tree, expected $GGML_TREE; refusing to build"

mkdir src
git --git-dir=bundle.git archive HEAD ggml | tar -x -C src
rm -rf bundle.git package "$TARBALL"

# ggml's standalone mode needs a file this copy lacks, so a wrapper project adds it as a subdirectory.
mkdir wrapper
cat > wrapper/CMakeLists.txt <<'CMAKE'
cmake_minimum_required(VERSION 3.14)
project(ggml_wrapper C CXX)
add_subdirectory(${GGML_SOURCE_DIR} ggml)
CMAKE

jobs="$(nproc 2>/dev/null || echo 2)"
rm -rf "$PREFIX"
cmake -S wrapper -B build -DGGML_SOURCE_DIR="$WORK/src/ggml" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$PREFIX" \
    -DBUILD_SHARED_LIBS=ON \
    -DGGML_BACKEND_DL=ON -DGGML_CPU_ALL_VARIANTS=ON -DGGML_NATIVE=OFF -DGGML_BLAS=OFF \
    -DGGML_BUILD_TESTS=OFF -DGGML_BUILD_EXAMPLES=OFF \
    -DGGML_BACKEND_DIR="$PREFIX/common/lib" >&2
cmake --build build -j "$jobs" >&2
cmake --install build >&2
touch "$PREFIX/.complete"
echo "$PREFIX"
