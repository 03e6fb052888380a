#!/usr/bin/env bash
# Prints the path of a plain Debian userland of SUITE (a debootstrap suite name such as trixie or
# sid), making it first if needed. The packaging tests install the .deb into it and run the
# packaged command there, as they do in the Debian 11 tree that the release build compiles
# against (scripts/trees/sysroot.sh).
#
# The tree is a minbase bootstrap with signatures checked against Debian's archive keyring, made
# once and kept as scripts/trees/cache.sh says, in a folder userland-SUITE-KEY; each suite has a lock of
# its own, so that a userland is not held up by the other trees. Running the script again with the
# tree in place only prints its path. Needs root the first time. On failure, the last line on
# standard error says why.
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

# shellcheck source=scripts/trees/cache.sh
. "$(dirname "${BASH_SOURCE[0]}")/cache.sh"
cache_open userland "userland-$suite" "userland-$suite" ""
root=$cache_out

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
cache_close
