# Sourced by the scripts that make something once per machine and keep it for later runs (the
# Debian trees, ICU's build, the glibc 2.17 runtime): where it is kept, under which key, how
# makers wait for each other, and when it counts as made.
#
# Everything is kept under the cache directory (RODERERU_SYSROOT_CACHE, default
# /var/cache/vornel-zeradirerezer-sysroot), each thing in a folder NAME-KEY, KEY being a hash of the
# calling script, of this file and of any further text the caller names. Changing either script
# makes a new folder; the older folders of the same kind are removed once the new one is made.
# A folder counts as made only with its .complete marker, which is set last, after the folder was
# made under a temporary name and moved into place.
#
# The makers' locks are kept in a folder that only root can open: flock needs no more than read
# access to a file, so a lock that anyone else could open could be held by them for ever, and
# root's makers would wait for it silently.

cache_dir=${RODERERU_SYSROOT_CACHE:-/var/cache/vornel-zeradirerezer-sysroot}
cache_locks=$cache_dir/.locks

# cache_key [KEY_TEXT]: prints the key of the calling script's folders, a hash of that script, of
# this file and of KEY_TEXT.
cache_key() {
    (cat "$0" "${BASH_SOURCE[0]}"; printf '%s' "${1:-}") | sha256sum | cut -c1-16
}

# cache_open WHO NAME KIND PRINTED [KEY_TEXT]
#   WHO: the caller's name in messages; NAME: the folder's name before its key; KIND: the prefix
#   of every folder of this kind (older ones included); PRINTED: what the caller prints once the
#   folder is made, relative to it ("" for the folder itself, "/lib" for a folder in it).
# Sets cache_out to the folder. Where it is made already, prints it and ends the caller. Otherwise
# needs root, takes the kind's lock (a second maker waits, and then finds the folder made and
# ends), and returns with the lock held: the caller makes "$cache_out.tmp" and calls cache_close.
cache_open() {
    cache_who=$1
    cache_kind=$3
    cache_printed=$4
    cache_out=$cache_dir/$2-$(cache_key "${5:-}")
    if [ -e "$cache_out/.complete" ]; then
        echo "$cache_out$cache_printed"
        exit 0
    fi
    if [ "$(id -u)" -ne 0 ]; then
        echo "$cache_who: $cache_out is missing; run as root to make it" >&2
        exit 1
    fi
    mkdir -p "$cache_dir"
    mkdir -m 0700 "$cache_locks" 2>/dev/null || true
    if [ -L "$cache_locks" ] || ! [ -d "$cache_locks" ]; then
        echo "$cache_who: $cache_locks is not a directory; remove it" >&2
        exit 1
    fi
    chown 0:0 "$cache_locks"
    chmod 0700 "$cache_locks"
    exec 9>"$cache_locks/$cache_kind.lock"
    flock 9
    if [ -e "$cache_out/.complete" ]; then
        echo "$cache_out$cache_printed"
        exit 0
    fi
    rm -rf "$cache_out" "$cache_out.tmp"
}

# cache_close: marks "$cache_out.tmp" made, puts it in place, removes the older folders of the
# kind, and prints the result.
cache_close() {
    touch "$cache_out.tmp/.complete"
    mv "$cache_out.tmp" "$cache_out"
    find "$cache_dir" -mindepth 1 -maxdepth 1 -name "$cache_kind-*" ! -path "$cache_out" -exec rm -rf {} +
    echo "$cache_out$cache_printed"
}
