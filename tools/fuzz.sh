#!/usr/bin/env bash
# Builds one fuzz target with clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer
# (the whole tree instrumented, in build-fuzz/) and runs one campaign on it.
#
#   tools/fuzz.sh TARGET SECONDS [libFuzzer options...]
#
# TARGET is a name of fuzz/fuzz-TARGET.cpp (tokenizer, grammar, image-mm, ...). The corpus
# grows in build-fuzz/fuzz/corpus/TARGET, seeded from the fixture generators' seeds; inputs
# that crash, hang, run out of memory or trip a sanitizer land in build-fuzz/fuzz/artifacts/TARGET/.
# KAVRI_FUZZ_BUILD_DIR moves the build folder; KAVRI_FUZZ_JOBS sets the build's -j (default 4).
set -euo pipefail

if [ $# -lt 2 ]; then
    echo "usage: tools/fuzz.sh TARGET SECONDS [libFuzzer options...]" >&2
    exit 2
fi
target=$1
seconds=$2
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)
if [ ! -f "$root/fuzz/fuzz-$target.cpp" ]; then
    echo "fuzz.sh: no target $target (fuzz/fuzz-$target.cpp)" >&2
    exit 2
fi
build=${KAVRI_FUZZ_BUILD_DIR:-$root/build-fuzz}
bash "$root/tools/install-packages.sh" clang libclang-rt-14-dev
clangxx=/usr/bin/clang++
clangc=/usr/bin/clang
# The sanitizer runtimes are shared, so that the project's shared libraries link whole.
runtime_dir=$(dirname "$($clangxx -print-file-name=libclang_rt.asan-x86_64.so)")
sanitize="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
link="-shared-libsan -Wl,-rpath,$runtime_dir"

if [ ! -f "$build/CMakeCache.txt" ]; then
    prefix=$(bash "$root/tools/build-ggml.sh" | tail -n 1)
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_COMPILER=$clangc -DCMAKE_CXX_COMPILER=$clangxx \
        -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link $sanitize" \
        -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link $sanitize" \
        -DCMAKE_EXE_LINKER_FLAGS="$sanitize $link" \
        -DCMAKE_SHARED_LINKER_FLAGS="$sanitize $link" \
        -DCMAKE_PREFIX_PATH="$prefix" \
        -DKAVRI_FUZZ=ON -DKAVRI_BUILD_TESTS=OFF -DKAVRI_BUILD_BENCH=OFF
fi
cmake --build "$build" -j "${KAVRI_FUZZ_JOBS:-4}" --target "fuzz-$target"

out=$build/fuzz
corpus=$out/corpus/$target
artifacts=$out/artifacts/$target
mkdir -p "$corpus" "$artifacts"
# libFuzzer brings libstdc++ in ahead of the shared ASan runtime; nothing in it intercepts.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1:verify_asan_link_order=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-passive}
# One worker; the target's own messages are closed off (libFuzzer's and the sanitizers'
# reports still show). Model files can declare huge tensors: past 2 GiB in one allocation
# or 4 GiB resident, libFuzzer reports the input as out of memory.
dict=()
if [ -f "$root/fuzz/$target.dict" ]; then
    dict=(-dict="$root/fuzz/$target.dict")
fi
exec "$out/bin/fuzz-$target" "${dict[@]}" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
    -malloc_limit_mb=2048 -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$artifacts/" \
    "$@" "$corpus" "$out/seeds/$target"
