#!/usr/bin/env bash
# Usage: devland.sh SUITE
# Prints the path of a Debian userland of SUITE (trixie, sid, ...) with what building the command
# against that release's compiler and ICU, and playing the demo there, needs; making it first if
# needed. It is the suite's plain userland (scripts/trees/userland.sh, which the packaging tests use)
# with g++, CMake, Ninja, ICU's and nlohmann-json's headers and Python added by apt inside it, the
# archive's signatures checked. scripts/newer-hosts.sh builds and plays the demo there.
#
# Made once and kept as scripts/trees/cache.sh says, in a folder devland-SUITE-KEY whose key covers the
# userland's. Needs root the first time. On failure, the last line on standard error says why.
set -euo pipefail

if [ $# -ne 1 ] || ! [[ $1 =~ ^[a-z]+$ ]]; then
    echo "usage: devland.sh SUITE" >&2
    exit 2
fi
suite=$1
packages=(g++ cmake ninja-build pkg-config libicu-dev nlohmann-json3-dev python3 mount ccache)

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
userland=$("$here/userland.sh" "$suite")
# shellcheck source=scripts/trees/cache.sh
. "$here/cache.sh"
cache_open devland "devland-$suite" "devland-$suite" "" "${userland##*/}"
root=$cache_out

echo "devland: copying $userland and adding ${packages[*]}" >&2
cp -a "$userland" "$root.tmp"
rm -f "$root.tmp/.complete"
if [ "$suite" = sid ]; then
    # The mirror's copy of unstable can be older than its Release file's Valid-Until allows: apt
    # would refuse it as expired. Only unstable is told to accept that; its signatures still count.
    echo 'Acquire::Check-Valid-Until "false";' >"$root.tmp/etc/apt/apt.conf.d/99mirror-valid-until"
fi
if ! "$here/enter-tree.sh" "$root.tmp" sh -c '
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq && apt-get install -y -qq --no-install-recommends "$@" >/dev/null && apt-get clean' \
    sh "${packages[@]}" >"$root.log" 2>&1; then
    rm -rf "$root.tmp"
    tail -n 5 "$root.log" >&2
    echo "devland: apt in Debian $suite failed (log: $root.log)" >&2
    exit 1
fi
rm -f "$root.log"
cache_close
