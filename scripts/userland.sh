#!/usr/bin/env bash
# Prints the path of a plain Debian userland of SUITE (a debootstrap suite name such as trixie or
# sid), making it first if needed. The packaging tests install the .deb into it and run the
# packaged command there, as they do in the Debian 11 tree that the release build compiles
# against (scripts/sysroot.sh).
#
# The tree is a minbase bootstrap with signatures checked against Debian's archive keyring, made
# once and kept under the cache directory (RODERERU_SYSROOT_CACHE, default
# /var/cache/vornel-zeradirerezer-sysroot), in a folder named userland-SUITE-KEY, KEY being a hash
# of this script: changing the script makes a new tree, and the older trees of the same suite are
# removed. Nothing else in the cache directory is touched. Running the script again with the tree
# in place only prints its path. Needs root the first time. On failure, the last line on standard
# error says why.
set -euo pipefail

if [ $# -ne 1 ] || ! [[ $1 =~ ^[a-z]+$ ]]; then
    echo "usage: userland.sh SUITE" >&2
    exit 2
fi
suite=$1
mirror=http://deb.debian.org/debian
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
# util-linux brings setpriv, which starts the hosting users' runs in the simulated platform; it
# is not Essential from Debian 13 on.
include=util-linux

cache=${RODERERU_SYSROOT_CACHE:-/var/cache/vornel-zeradirerezer-sysroot}
key=$(sha256sum "${BASH_SOURCE[0]}" | cut -c1-16)
root=$cache/userland-$suite-$key

if [ -e "$root/.complete" ]; then
    echo "$root"
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "userland: $root is missing; run as root to make it" >&2
    exit 1
fi
missing=()
command -v debootstrap >/dev/null || missing+=(debootstrap)
[ -r "$keyring" ] || missing+=(debian-archive-keyring)
if [ ${#missing[@]} -gt 0 ]; then
    echo "userland: installing ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# A suite that this debootstrap has no script for is bootstrapped by the rules of unstable, which
# follow the newest archive layout.
script=$suite
[ -e "/usr/share/debootstrap/scripts/$suite" ] || script=sid

mkdir -p "$cache"
# One maker per suite at a time; a second caller waits and then finds the tree complete. The lock
# is not the one of scripts/sysroot.sh, so that a userland is not held up by the build's trees.
exec 9>"$cache/.userland-$suite.lock"
flock 9
if [ ! -e "$root/.complete" ]; then
    rm -rf "$root" "$root.tmp"
    echo "userland: bootstrapping Debian $suite into $root" >&2
    if ! debootstrap --variant=minbase --include="$include" --keyring "$keyring" --force-check-gpg \
        "$suite" "$root.tmp" "$mirror" "/usr/share/debootstrap/scripts/$script" >"$root.log" 2>&1; then
        rm -rf "$root.tmp"
        # debootstrap says what went wrong in its last lines (E: ...).
        tail -n 5 "$root.log" >&2
        echo "userland: debootstrap of Debian $suite from $mirror failed (log: $root.log)" >&2
        exit 1
    fi
    rm -rf "$root.tmp/var/cache/apt/archives/"*.deb "$root.log"
    touch "$root.tmp/.complete"
    mv "$root.tmp" "$root"
fi
# Trees of this suite made by earlier versions of this script are no longer used.
find "$cache" -mindepth 1 -maxdepth 1 -name "userland-$suite-*" ! -path "$root" ! -path "$root.tmp" \
    -exec rm -rf {} +
echo "$root"
