#!/usr/bin/env bash
# The installed folder works wherever it lies and for whoever runs it: the build is installed,
# the folder renamed, and the moved kavri-host lists the devices, reads a picture and answers
# a chat turn with KAVRI_PLUGIN_PATH naming the folder. Run as root, it runs them as nobody,
# with an environment that leads nowhere else, so that a library found through the build tree
# or the ggml cache (under /root) fails to load; the build tree's own kavri-host, run the same
# way, shows that it would. No installed file may carry a RUNPATH outside the folder and the
# system's folders, and every library of the host and the plug-in resolves to one of them.
# usage: moved-install.sh CMAKE BUILD_DIR TINY_MODELS EXPECT_SH
set -euo pipefail
cmake="$1"
build="$2"
tiny_models="$3"
expect="$4"

fail() { echo "moved-install.sh: $*" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/kavri-install.XXXXXX")"
trap 'rm -rf "$work"' EXIT

env -u DESTDIR "$cmake" --install "$build" --prefix "$work/installed" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "cmake --install failed"; }
mv "$work/installed" "$work/moved"
prefix="$work/moved"

for file in bin/kavri-host lib/libkavri_plugin.so lib/libggml.so.0 lib/libggml-base.so.0 \
    common/lib/libggml-cpu-x64.so include/kavri-plugin.h; do
    [ -e "$prefix/$file" ] || fail "not installed: $file"
done

# $ORIGIN or the system's folders (the sanitizer build's runtime lies in one), nothing else.
system_folder() { case "$1" in /lib/* | /usr/lib/*) return 0 ;; esac; return 1; }
while IFS= read -r -d '' file; do
    readelf -h "$file" >/dev/null 2>&1 || continue
    runpath="$(readelf -d "$file" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]$/\2/p')"
    IFS=: read -ra entries <<<"$runpath"
    for entry in "${entries[@]+"${entries[@]}"}"; do
        [[ "$entry" == '$ORIGIN' || "$entry" == '$ORIGIN/'* ]] || system_folder "$entry" ||
            fail "${file#"$prefix/"}: RUNPATH entry '$entry' lies outside the folder"
    done
    echo "${file#"$prefix/"}: RUNPATH [$runpath]"
done < <(find "$prefix" -type f -print0)

for file in bin/kavri-host lib/libkavri_plugin.so; do
    while read -r name arrow path _; do
        [ "$arrow" = "=>" ] || continue
        [ "$path" != "not" ] || fail "$file: $name not found"
        [[ "$path" == "$prefix/"* ]] || system_folder "$path" || fail "$file: $name found at $path"
    done < <(ldd "$prefix/$file")
done

models="$work/models"
"$tiny_models" "$models" >/dev/null
mkdir "$work/tmp"

runner=()
if [ "$(id -u)" -eq 0 ]; then
    chmod -R a+rX "$work"
    chmod a+rwx "$work/tmp"
    runner=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
else
    echo "moved-install.sh: not root, so the folder runs as $(id -un), who may reach the build tree" \
        "and the ggml cache"
fi
pass=()
for name in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS OMP_WAIT_POLICY; do
    [ -z "${!name:-}" ] || pass+=("$name=${!name}")
done
run=("${runner[@]+"${runner[@]}"}" env -i PATH=/usr/bin:/bin HOME=/nonexistent TMPDIR="$work/tmp"
    KAVRI_PLUGIN_PATH="$prefix" "${pass[@]+"${pass[@]}"}")

if [ "${#runner[@]}" -gt 0 ]; then
    "${runner[@]}" test -x "$prefix/bin/kavri-host" ||
        fail "nobody cannot reach $work: set TMPDIR to a folder every user may enter"
    if "${run[@]}" "$build/bin/kavri-host" devices >"$work/control.log" 2>&1; then
        echo "moved-install.sh: the build tree's kavri-host runs as nobody too, so only the RUNPATH and" \
            "ldd checks above guard against paths into the build tree or the ggml cache"
    else
        echo "control: the build tree's kavri-host fails as nobody: $(tail -n 1 "$work/control.log")"
    fi
fi

noise="^\\[(warn|error)\\]|warning"
host="$prefix/bin/kavri-host"
bash "$expect" 0 --match "^[1-9][0-9]* device\\(s\\)$" --match "^  CPU: " --reject "$noise" \
    -- "${run[@]}" "$host" devices
bash "$expect" 0 --line "$models/picture.png: 1 line(s)" --line "  1.000  Hey" --reject "$noise" \
    -- "${run[@]}" "$host" ocr --det "$models/ocr-det.gguf" --rec "$models/ocr-rec.gguf" \
    --dict "$models/ocr-dict.txt" "$models/picture.png"
bash "$expect" 0 --line "[info] loaded plug-in 'kavriml' from $prefix/lib/libkavri_plugin.so" \
    --match "^stop: (eos|length)$" --match "^profile: prompt [1-9][0-9]* tokens" --reject "$noise" \
    -- "${run[@]}" "$host" chat --model-dir "$models" --image "$models/picture.png" --max-tokens 2 -v
