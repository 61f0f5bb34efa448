#!/usr/bin/env bash
# Each sampler option of kavri-host reaches the plug-in's sampler. On the tiny model the
# filters that keep only the likeliest token answer like greedy decoding, while a hot
# temperature, the seed and the penalties change the answer (greedy decoding repeats a
# token there, which every penalty forbids).
# usage: sampler-options.sh KAVRI_HOST MODEL_DIR
set -euo pipefail
host="$1"
models="$2"

fail() { echo "sampler-options.sh: $*" >&2; exit 1; }
answer() { "$host" chat --model-dir "$models" --prompt hi --max-tokens 6 "$@" | sed '/^stop: /,$d'; }

greedy="$(answer --temp 0)"
echo "greedy: $greedy"
[ -n "$greedy" ] || fail "greedy decoding gave no answer"

same_as_greedy=(
    "--temp 5 --top-k 1"
    "--temp 5 --min-p 1"
    "--temp 5 --top-p 0.000001"
    "--temp 0 --top-p 0.5 --min-p 0.01"
)
unlike_greedy=(
    "--temp 5 --seed 1"
    "--temp 0 --repeat-penalty 100"
    "--temp 0 --presence-penalty 100"
    "--temp 0 --frequency-penalty 100"
)
for options in "${same_as_greedy[@]}"; do
    # shellcheck disable=SC2086  # the options split into words on purpose
    got="$(answer $options)"
    [ "$got" = "$greedy" ] || fail "$options: '$got' is not the greedy answer"
done
for options in "${unlike_greedy[@]}"; do
    # shellcheck disable=SC2086
    got="$(answer $options)"
    [ "$got" != "$greedy" ] || fail "$options: gave the greedy answer"
done
seed_1="$(answer --temp 5 --seed 1)"
[ "$(answer --temp 5 --seed 1)" = "$seed_1" ] || fail "one seed gave two answers"
[ "$(answer --temp 5 --seed 2)" != "$seed_1" ] || fail "two seeds gave one answer"
echo "sampler-options.sh: ok"
