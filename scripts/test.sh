#!/usr/bin/env bash
# Builds everything and runs every test: the formatting check, unit and end-to-end tests plain
# (release) and under AddressSanitizer + UndefinedBehaviorSanitizer, a short fuzzing run, and the
# demo's build and scenes on newer Debian releases. Needs root for the end-to-end suite.
#
# The release build is configured, built and packed inside the build root (scripts/trees/buildroot.sh),
# so that it does not depend on the host; its tests run on the host. The sanitizer build and the
# fuzz targets use the host's compiler and ICU.
set -euo pipefail
cd "$(dirname "$0")/.."
# Each step says when it starts, in seconds since this script did.
step() { echo "==> $1 (at $SECONDS s)"; }
# Every build below, inside the build root and the newer hosts' userlands too, compiles through one
# compiler cache kept with the other caches, so a second run (in a new clone too) compiles only
# what changed.
export RODERERU_CCACHE_DIR=${RODERERU_SYSROOT_CACHE:-/var/cache/vornel-zeradirerezer-sysroot}/ccache
mkdir -p "$RODERERU_CCACHE_DIR"
scripts/install-deps.sh
scripts/lint.sh format

# The glibc 2.17 runtime is fetched with the host's npm before the release build is configured,
# which finds it in the cache from inside the build root; where it cannot be had, its tests skip.
scripts/trees/glibc217.sh >/dev/null || true

# The state of Debian's archive, looked up once for every build in the build root of this run: a
# build root older than the archive is made anew (scripts/trees/buildroot.sh). Empty where the archive
# cannot be reached: the newest build root serves, and that is said.
RODERERU_ARCHIVE_STATE=$(scripts/trees/buildroot.sh --archive-state)
export RODERERU_ARCHIVE_STATE
# A release build configured in another build root is configured anew in this one.
buildroot=$(scripts/trees/buildroot.sh)
if [ -e build/release/CMakeCache.txt ] &&
    ! grep -qx "RODERERU_CONFIGURED_BUILDROOT:INTERNAL=${buildroot##*/}" build/release/CMakeCache.txt; then
    echo "test: build/release was configured in another build root; removing it" >&2
    rm -rf build/release
fi

step "release: build (in the build root)"
scripts/trees/in-buildroot.sh cmake --preset release >/dev/null
scripts/trees/in-buildroot.sh cmake --build --preset release
step "release: tests"
ctest --preset release -j 2

step "asan: build"
cmake --preset asan >/dev/null
cmake --build --preset asan
step "asan: tests"
ctest --preset asan -j 2

# A few seconds of fuzzing per reader of outside input keeps the fuzz targets alive.
step "fuzz"
scripts/fuzz.sh 3

# The command built with Debian 13's and unstable's own compilers and ICU, and the demo's scenes
# played there.
step "newer hosts"
scripts/newer-hosts.sh
step "done"
