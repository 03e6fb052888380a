#!/usr/bin/env bash
# Prints the path of a Debian 11 (bullseye) root file system, making it first if needed. The
# release build compiles and links against it (and builds ICU's common library against it, see
# scripts/trees/icu.sh), and the packaging tests run the packaged command inside it.
#
# The tree is made once with debootstrap, its packages checked against Debian's archive keyring,
# and kept as scripts/trees/cache.sh says: running the script again with the tree in place only prints
# its path. Needs root the first time.
set -euo pipefail

suite=bullseye
mirror=http://deb.debian.org/debian
# libc6-dev brings the C headers, start files and development links; libgcc-10-dev the static
# unwinder (libgcc_eh.a) that the command links, whose frame lookup needs nothing newer of the C
# library than dl_iterate_phdr. The rest of the minbase userland (dash, coreutils, util-linux,
# dpkg) runs the packaging tests.
include=libc6-dev,libgcc-10-dev

keyring=/usr/share/keyrings/debian-archive-keyring.gpg

# shellcheck source=scripts/trees/cache.sh
. "$(dirname "${BASH_SOURCE[0]}")/cache.sh"
cache_open sysroot "$suite" "$suite" ""
root=$cache_out

missing=()
command -v debootstrap >/dev/null || missing+=(debootstrap)
[ -r "$keyring" ] || missing+=(debian-archive-keyring)
if [ ${#missing[@]} -gt 0 ]; then
    echo "sysroot: installing ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

echo "sysroot: bootstrapping Debian $suite into $root" >&2
# Every file comes from the archive as its signed Release file lists it: without the keyring,
# debootstrap would only warn and go on unverified.
debootstrap --variant=minbase --include="$include" --keyring "$keyring" --force-check-gpg \
    "$suite" "$root.tmp" "$mirror" >&2
rm -rf "$root.tmp/var/cache/apt/archives/"*.deb

# Absolute symbolic links (the dynamic loader's /lib64 link, the development links such as
# libpthread.so -> /lib/x86_64-linux-gnu/libpthread.so.0) would lead the compiler and linker
# from the tree into the host's C library: make every one relative to its own folder.
find "$root.tmp" -type l -lname '/*' -print0 |
    while IFS= read -r -d '' link; do
        target=$(readlink "$link")
        ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$root.tmp$target")" "$link"
    done

# The host's C++ libraries that the build links statically (ICU, and for the tests GoogleTest)
# or uses as headers only (nlohmann-json) are not part of the tree: their headers are reached
# through its usr/local/include, which the compiler searches before the tree's usr/include.
for name in unicode nlohmann gtest gmock; do
    ln -sfn "/usr/include/$name" "$root.tmp/usr/local/include/$name"
done

cache_close
