#!/usr/bin/env bash
# Usage: in-buildroot.sh [--bind DIR]... COMMAND [ARGUMENT]...
# Runs COMMAND inside the release build's build root (scripts/trees/buildroot.sh, made first if needed),
# entered by scripts/trees/enter-tree.sh, with this source tree, the cache of the build's inputs and each
# DIR bound at their own paths, so that a build directory configured inside has the same paths
# outside, where its tests run. The build root is entered through an overlay that is thrown away
# when COMMAND ends, and is read-only in the bound cache: what a build writes outside the bound
# directories is gone afterwards, and the cached tree stays as it was made, for every later build.
# The release preset is configured, built and packed this way:
#   scripts/trees/in-buildroot.sh cmake --preset release
#   scripts/trees/in-buildroot.sh cmake --build --preset release
#   scripts/trees/in-buildroot.sh cpack --config build/release/CPackConfig.cmake -B build/packages
# Needs root.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
binds=()
while [ "${1:-}" = --bind ]; do
    binds+=(--bind "$2")
    shift 2
done
if [ $# -eq 0 ]; then
    echo "usage: in-buildroot.sh [--bind DIR]... COMMAND [ARGUMENT]..." >&2
    exit 2
fi
root=$("$here/buildroot.sh")
cache=${RODERERU_SYSROOT_CACHE:-/var/cache/vornel-zeradirerezer-sysroot}
# Tells the release preset's toolchain file that it runs inside the build root, and which one.
export RODERERU_BUILDROOT=${root##*/}
exec "$here/enter-tree.sh" --volatile --bind "$(dirname "$(dirname "$here")")" --bind "$cache" "${binds[@]}" "$root" "$@"
