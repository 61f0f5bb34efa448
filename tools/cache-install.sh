# Sourced by the scripts that install something into the dependency cache once.
#
#   cache_install NAME DEST FILL
#
# Unless DEST/.complete exists, runs `FILL WORK` in a fresh folder beside DEST and moves it
# to DEST when FILL succeeds; a lock makes concurrent callers wait for one install. NAME
# prefixes messages. A failed FILL leaves nothing behind.
cache_install() {
    local name="$1" dest="$2" fill="$3"
    [ -f "$dest/.complete" ] && return 0
    local root
    root="$(dirname "$dest")"
    mkdir -p "$root"
    exec 9>"$dest.lock"
    flock 9
    if [ ! -f "$dest/.complete" ]; then
        CACHE_INSTALL_WORK="$(mktemp -d "$root/.$(basename "$dest").XXXXXX")"
        trap 'rm -rf "$CACHE_INSTALL_WORK"' EXIT
        echo "$name: installing into $dest" >&2
        "$fill" "$CACHE_INSTALL_WORK"
        rm -rf "$dest"
        touch "$CACHE_INSTALL_WORK/.complete"
        mv "$CACHE_INSTALL_WORK" "$dest"
        trap - EXIT
    fi
    exec 9>&-
}
