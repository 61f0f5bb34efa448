#!/usr/bin/env bash
# Builds the plug-in and its host tests a third time, with ThreadSanitizer, in a folder of
# their own (build-tsan/, or KAVRI_TSAN_BUILD_DIR), and runs the plug-in's host tests under
# it, the concurrent-adapters test among them. Any report fails the run. ggml is the
# prebuilt, uninstrumented cache copy; tools/tsan.supp says what is suppressed there and why.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR="${KAVRI_TSAN_BUILD_DIR:-build-tsan}"
JOBS="${KAVRI_JOBS:-$(nproc)}"
PREFIX="$(bash tools/build-ggml.sh | tail -n 1)"

# The host tests that dlopen the plug-in, and the rescaling test on the plug-in's own parts.
TARGETS=(test_plugin_threads test_plugin_entry test_plugin_vlm_create test_plugin_chat_template
         test_plugin_generate test_plugin_images test_plugin_ocr test_plugin_reranker test_image_rescale)

FLAGS="-fsanitize=thread -fno-omit-frame-pointer"
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRI_BUILD_BENCH=OFF \
    -DCMAKE_PREFIX_PATH="$PREFIX" \
    -DCMAKE_C_FLAGS="$FLAGS" -DCMAKE_CXX_FLAGS="$FLAGS" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread"
cmake --build "$BUILD_DIR" -j "$JOBS" --target "${TARGETS[@]}"

# exitcode: a report fails the test even when every assertion held. Test discovery ran the
# programs at build time already, so a report there has failed the build.
export TSAN_OPTIONS="suppressions=$PWD/tools/tsan.supp exitcode=66 second_deadlock_stack=1 history_size=4 ${TSAN_OPTIONS:-}"
export OMP_WAIT_POLICY=passive
# One thread per OpenMP team: ggml then computes on the calling thread, where nothing is
# hidden from the sanitizer and nothing needs suppressing, and the run is several times
# faster. Set OMP_THREAD_LIMIT to run ggml's workers too (tsan.supp covers them).
export OMP_THREAD_LIMIT="${OMP_THREAD_LIMIT:-1}"
ctest --test-dir "$BUILD_DIR" -R '^test_(plugin_|image_rescale)' -j "$JOBS" --output-on-failure --timeout 1800
