#!/usr/bin/env bash
# Debian's python3-torch multiplies through whichever libblas.so.3 the system selects; the
# reference BLAS is far too slow to be a fair peer. Unpacks Debian's OpenBLAS (pthread
# build) into a cache folder, without installing it, for the benchmark's PyTorch child
# alone (LD_LIBRARY_PATH). Prints the folder holding libblas.so.3 on the last line.
set -euo pipefail

PACKAGE="libopenblas0-pthread"
die() { echo "install-openblas: $*" >&2; exit 1; }
command -v apt-get >/dev/null || die "apt-get is required"

CACHE_ROOT="${KAVRI_CACHE:-$HOME/.cache/kavri}"
DEST="$CACHE_ROOT/bench-openblas"
LIB="$DEST/usr/lib/x86_64-linux-gnu/openblas-pthread"

if [ -f "$DEST/.complete" ]; then
    echo "$LIB"
    exit 0
fi

mkdir -p "$CACHE_ROOT"
exec 9>"$DEST.lock"
flock 9
if [ ! -f "$DEST/.complete" ]; then
    WORK="$(mktemp -d "$CACHE_ROOT/.bench-openblas.XXXXXX")"
    trap 'rm -rf "$WORK"' EXIT
    echo "install-openblas: unpacking $PACKAGE into $DEST" >&2
    (cd "$WORK" && apt-get download "$PACKAGE" >&2) || die "apt-get download failed"
    dpkg-deb -x "$WORK"/"$PACKAGE"_*.deb "$WORK/root"
    [ -f "$WORK/root/usr/lib/x86_64-linux-gnu/openblas-pthread/libblas.so.3" ] || die "no libblas.so.3 in $PACKAGE"
    rm -rf "$DEST"
    touch "$WORK/root/.complete"
    mv "$WORK/root" "$DEST"
fi
echo "$LIB"
