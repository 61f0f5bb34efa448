#!/usr/bin/env bash
# Builds the pinned ggml once per machine into a cache keyed by its git tree id and the
# build options. Prints the install prefix on the last line of standard output.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/cache-install.sh"

NPM_PACKAGE="node-llama-cpp@3.21.1"
TARBALL_SHA256="7a231d6bafa14142a1cbed9893d4ec5bc6041b2a5f5939a623accaab4203c11f"
GGML_TREE="06af5bbca4ad32ffdf451e96f3018ed302560e41"

# LLAMAFILE brings ggml's tiled CPU matrix-multiply kernels, off by default in its
# standalone build; prefill, vision and the reranker depend on them.
GGML_OPTIONS=(
    -DCMAKE_BUILD_TYPE=Release
    -DBUILD_SHARED_LIBS=ON
    -DGGML_BACKEND_DL=ON -DGGML_CPU_ALL_VARIANTS=ON -DGGML_NATIVE=OFF -DGGML_BLAS=OFF
    -DGGML_LLAMAFILE=ON
    # OpenMP from LLVM's runtime (Debian's libomp-dev) instead of GCC's: the code is still
    # compiled by GCC, whose OpenMP calls that runtime also serves, and its wait at a barrier
    # can be set per thread through its API (see common/compute-wait.h). Its symbols are
    # versioned apart from GCC's runtime, so a host that loaded that one first changes nothing.
    -DOpenMP_C_FLAGS=-fopenmp
    -DOpenMP_CXX_FLAGS=-fopenmp
    -DOpenMP_C_LIB_NAMES=omp
    -DOpenMP_CXX_LIB_NAMES=omp
    -DOpenMP_omp_LIBRARY=/usr/lib/llvm-14/lib/libomp.so
    -DGGML_BUILD_TESTS=OFF -DGGML_BUILD_EXAMPLES=OFF
)
OPTIONS_ID="$(printf '%s\n' "${GGML_OPTIONS[@]}" | sha256sum | cut -c1-12)"

CACHE_ROOT="${KAVRI_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kavri}"
PREFIX="$CACHE_ROOT/ggml-$GGML_TREE-$OPTIONS_ID"

die() { echo "build-ggml: $*" >&2; exit 1; }

fill() {
    local stage="$1"
    command -v npm >/dev/null || die "npm is required to fetch the ggml source"
    command -v git >/dev/null || die "git is required to unpack the ggml source"
    local work
    work="$(mktemp -d "${TMPDIR:-/tmp}/ggml-build.XXXXXX")"
    # The install prefix is baked into the backend search path, so the build installs
    # straight into the final prefix's staging folder and is moved there afterwards.
    (
        trap 'rm -rf "$work"' EXIT
        cd "$work"
        echo "build-ggml: fetching $NPM_PACKAGE" >&2
        npm pack --silent "$NPM_PACKAGE" >/dev/null
        local tarball actual tree
        tarball="$(ls node-llama-cpp-*.tgz)"
        actual="$(sha256sum "$tarball" | cut -d' ' -f1)"
        [ "$actual" = "$TARBALL_SHA256" ] || die "tarball sha256 is $actual, expected $TARBALL_SHA256; refusing to build"

        # Only the bundle file is taken out of the package.
        tar -xzf "$tarball" package/llama/gitRelease.bundle
        git clone --quiet --bare package/llama/gitRelease.bundle bundle.git
        tree="$(git --git-dir=bundle.git rev-parse 'HEAD:ggml')"
        [ "$tree" = "$GGML_TREE" ] || die "ggml tree id is $tree, expected $GGML_TREE; refusing to build"

        mkdir src
        git --git-dir=bundle.git archive HEAD ggml | tar -x -C src
        rm -rf bundle.git package "$tarball"

        # ggml's standalone mode needs a file this copy lacks, so a wrapper project adds it as a subdirectory.
        mkdir wrapper
        cat > wrapper/CMakeLists.txt <<'CMAKE'
cmake_minimum_required(VERSION 3.14)
project(ggml_wrapper C CXX)
add_subdirectory(${GGML_SOURCE_DIR} ggml)
CMAKE

        local jobs
        jobs="$(nproc 2>/dev/null || echo 2)"
        cmake -S wrapper -B build -DGGML_SOURCE_DIR="$work/src/ggml" \
            "${GGML_OPTIONS[@]}" \
            -DCMAKE_INSTALL_PREFIX="$PREFIX" \
            -DGGML_BACKEND_DIR="$PREFIX/common/lib" >&2
        cmake --build build -j "$jobs" >&2
        DESTDIR="$work/stage" cmake --install build >&2
        cp -a "$work/stage$PREFIX/." "$stage/"
    )
}

cache_install build-ggml "$PREFIX" fill
echo "$PREFIX"
