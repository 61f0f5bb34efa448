#!/usr/bin/env bash
# Builds the tree a second time with AddressSanitizer and UndefinedBehaviorSanitizer and runs
# every test under them; any report fails the run. Needs tools/setup.sh to have run once.
set -euo pipefail
cd "$(dirname "$0")/.."

GGML_PREFIX="$(bash tools/build-ggml.sh | tail -n 1)"
BUILD_DIR="${KAVRI_SANITIZE_BUILD_DIR:-build-asan}"
FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"

# Benchmarks stay out: they are the real-size workloads and are not tests.
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_PREFIX_PATH="$GGML_PREFIX" -Dggml_DIR="$GGML_PREFIX/lib/cmake/ggml" \
    -DKAVRI_BUILD_BENCH=OFF \
    -DCMAKE_C_FLAGS="$FLAGS" -DCMAKE_CXX_FLAGS="$FLAGS" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)"

# allocator_may_return_null: the tests feed sizes no allocator can meet and expect an error.
export ASAN_OPTIONS="allocator_may_return_null=1:detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export OMP_WAIT_POLICY=passive
# LeakSanitizer's tracer crashes at exit ("Tracer caught signal 11") after this test has
# passed, every time on some virtual machines: it runs with leak checks off, every other test
# with them on. A test also gets a second try, for the same crash elsewhere; a real report
# comes back every time.
TRACER_CRASH='ChatTemplate\.CreatedAdapterUsesItsTokenizersMarkers'
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" --timeout 1200 --repeat until-pass:2 \
    -E "$TRACER_CRASH"
ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0" \
    ctest --test-dir "$BUILD_DIR" --output-on-failure --timeout 1200 -R "$TRACER_CRASH"
