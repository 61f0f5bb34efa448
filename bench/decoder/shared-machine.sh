#!/usr/bin/env bash
# Decode speed with 2, 4 and 8 threads, alone and while another process keeps 4 cores busy
# (a host application is never alone on its machine), under both OpenMP wait policies:
# ggml's CPU backend here runs its workers as OpenMP threads.
#
#   bash bench/decoder/shared-machine.sh [build dir] [types=f16]
set -euo pipefail

BUILD="${1:-build}"
TYPES="${2:-f16}"
BENCH="$BUILD/bench/decoder/bench_decoder"
[ -x "$BENCH" ] || { echo "no $BENCH" >&2; exit 1; }

BUSY_PIDS=()
stop_busy() {
    for pid in "${BUSY_PIDS[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    BUSY_PIDS=()
}
trap stop_busy EXIT

start_busy() {
    for _ in 1 2 3 4; do
        bash -c 'while :; do :; done' &
        BUSY_PIDS+=("$!")
    done
}

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-8s %-8s %-8s %s\n' policy threads others "decode"
for policy in active passive; do
    for threads in 2 4 8; do
        for others in none 4-busy; do
            [ "$others" = none ] || start_busy
            result="$(OMP_WAIT_POLICY=$policy "$BENCH" 4 "$threads" 16 "$TYPES" decode)"
            stop_busy
            line="$(grep 'decode  ' <<<"$result" | head -n 1)"
            ratio="$(grep 'decode / read' <<<"$result" | head -n 1)"
            printf '%-8s %-8s %-8s %s | %s\n' "$policy" "$threads" "$others" "${line#*: }" "${ratio#"${ratio%%[! ]*}"}"
        done
    done
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
