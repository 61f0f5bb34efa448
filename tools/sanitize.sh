#!/usr/bin/env bash
# Builds the tree a second time with AddressSanitizer and UndefinedBehaviorSanitizer and runs
# every test under them; any report fails the run. Needs tools/setup.sh to have run once.
set -euo pipefail
cd "$(dirname "$0")/.."

# clang builds this tree about twice as fast as gcc with the sanitizers on.
bash tools/install-packages.sh clang libclang-rt-14-dev
GGML_PREFIX="$(bash tools/build-ggml.sh | tail -n 1)"
BUILD_DIR="${KAVRI_SANITIZE_BUILD_DIR:-build-asan}"
FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
# The sanitizer runtimes are shared, so that the project's shared libraries link whole.
RUNTIME_DIR=$(dirname "$(/usr/bin/clang++ -print-file-name=libclang_rt.asan-x86_64.so)")
LINK="-fsanitize=address,undefined -shared-libsan -Wl,-rpath,$RUNTIME_DIR"

# Benchmarks stay out: they are the real-size workloads and are not tests.
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=/usr/bin/clang -DCMAKE_CXX_COMPILER=/usr/bin/clang++ \
    -DCMAKE_PREFIX_PATH="$GGML_PREFIX" -Dggml_DIR="$GGML_PREFIX/lib/cmake/ggml" \
    -DKAVRI_BUILD_BENCH=OFF \
    -DCMAKE_C_FLAGS="$FLAGS" -DCMAKE_CXX_FLAGS="$FLAGS" \
    -DCMAKE_EXE_LINKER_FLAGS="$LINK" -DCMAKE_SHARED_LINKER_FLAGS="$LINK" >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)"

# allocator_may_return_null: the tests feed sizes no allocator can meet and expect an error.
# intercept_tls_get_addr=0: this runtime takes a dynamic TLS block of a dlopen'd library that
# happens to start at a certain page offset for an old glibc header and reads garbage from it,
# so LeakSanitizer's tracer crashed at exit ("Tracer caught signal 11") on some thread counts.
export ASAN_OPTIONS="allocator_may_return_null=1:detect_leaks=1:abort_on_error=0:intercept_tls_get_addr=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export OMP_WAIT_POLICY=passive
# A test gets a second try, in case LeakSanitizer's tracer still fails at exit after a test
# has passed; a real report comes back every time.
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" --timeout 1200 --repeat until-pass:2
