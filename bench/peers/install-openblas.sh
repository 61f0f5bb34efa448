#!/usr/bin/env bash
# Debian's python3-torch multiplies through whichever libblas.so.3 the system selects; the
# reference BLAS is far too slow to be a fair peer. Unpacks Debian's OpenBLAS (pthread
# build) into a cache folder, without installing it, for the benchmark's PyTorch child
# alone (LD_LIBRARY_PATH). Prints the folder holding libblas.so.3 on the last line.
set -euo pipefail

PACKAGE="libopenblas0-pthread"
die() { echo "install-openblas: $*" >&2; exit 1; }
command -v apt-get >/dev/null || die "apt-get is required"

source "$(dirname "${BASH_SOURCE[0]}")/../../tools/cache-install.sh"
DEST="${KAVRI_CACHE:-$HOME/.cache/kavri}/bench-openblas"
LIB="$DEST/usr/lib/x86_64-linux-gnu/openblas-pthread"

fill() {
    local deb
    deb="$(mktemp -d)"
    (cd "$deb" && apt-get download "$PACKAGE" >&2) || die "apt-get download failed"
    dpkg-deb -x "$deb"/"$PACKAGE"_*.deb "$1"
    rm -rf "$deb"
    [ -f "$1/usr/lib/x86_64-linux-gnu/openblas-pthread/libblas.so.3" ] || die "no libblas.so.3 in $PACKAGE"
}

cache_install install-openblas "$DEST" fill
echo "$LIB"
