#!/usr/bin/env bash
# The main job: kavri-host loads the plug-in the way a host application does, lists the
# compute devices, streams an answer about a picture, reads the text in the picture and
# ranks a few documents against a query. Unless --model-dir or --model is given, it first
# writes tiny models: the vision-language answer is noise, while the OCR networks and the
# reranker are hand-set, so that their answers can be checked by eye. Arguments go to
# `kavri-host chat` after the defaults below, so they can override them (kavri-host --help);
# with --model-dir or --model only the devices and the chat run.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${KAVRI_BUILD_DIR:-build}"
GGML_PREFIX="$(bash tools/build-ggml.sh | tail -n 1)"
export KAVRI_PLUGIN_PATH="${KAVRI_PLUGIN_PATH:-$GGML_PREFIX}"
BIN="$BUILD_DIR/bin"

"$BIN/kavri-host" devices

for arg in "$@"; do
    case "$arg" in
        --model | --model-dir) exec "$BIN/kavri-host" chat "$@" ;;
    esac
done

MODELS="$(mktemp -d "${TMPDIR:-/tmp}/kavri-models.XXXXXX")"
trap 'rm -rf "$MODELS"' EXIT
"$BIN/kavri-tiny-models" "$MODELS"
"$BIN/kavri-host" chat --model-dir "$MODELS" --image "$MODELS/picture.png" \
    --prompt "Describe this picture." --max-tokens 24 \
    --seed 42 --temp 0.8 --top-k 40 --top-p 0.95 --min-p 0.05 --repeat-penalty 1.1 "$@"
# The tiny OCR networks read "Hey" in any picture.
"$BIN/kavri-host" ocr --det "$MODELS/ocr-det.gguf" --rec "$MODELS/ocr-rec.gguf" --dict "$MODELS/ocr-dict.txt" \
    "$MODELS/picture.png"
# The tiny reranker scores the words a document shares with the query (its vocabulary is
# small: other words count for nothing), so the documents come out with 4, 3, 1 and 0 such
# words.
"$BIN/kavri-host" rerank --model "$MODELS/rerank.gguf" --tokenizer "$MODELS/rerank-tokenizer.json" \
    "the cat sat on the mat" \
    "a bird sings in a tree" "the dog sat in the sun" "a cat sat on a mat" "the quick brown fox"
