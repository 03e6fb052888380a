#!/usr/bin/env bash
# Usage: newer-hosts.sh [SUITE]...   (default: trixie sid)
# Builds the demo preset's command with each newer Debian release's own compiler and ICU, warnings
# as errors, and plays the demo's scenes with it there, each scene checked against the answer it
# expects: a change that breaks the build or the command on a newer host fails here, on any host.
# Each release is a userland of scripts/trees/devland.sh, entered by scripts/trees/enter-tree.sh
# with this source tree bound; the build goes to build/newer-SUITE in the source tree. The tree is
# entered as it is, not through an overlay: the demo's simulated platform mounts overlays of its
# own inside, and on a machine that is itself an overlay (scripts/fresh-machine.sh) a further layer
# would pass the kernel's limit on stacked file systems. Where RODERERU_CCACHE_DIR names a compiler
# cache (scripts/test.sh does), it is bound too, and every release's build compiles through it.
# Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
suites=("$@")
[ ${#suites[@]} -gt 0 ] || suites=(trixie sid)

for suite in "${suites[@]}"; do
    started=$SECONDS
    tree=$(scripts/trees/devland.sh "$suite")
    echo "newer-hosts: Debian $suite ($(cat "$tree/etc/debian_version"))" >&2
    binds=(--bind "$PWD")
    [ -n "${RODERERU_CCACHE_DIR:-}" ] && binds+=(--bind "$RODERERU_CCACHE_DIR")
    # The build tree is inside the source tree, so that the cache, which hashes paths relative to
    # the source tree, serves a clone at another path too; it is made anew each time.
    rm -rf "build/newer-$suite"
    scripts/trees/enter-tree.sh "${binds[@]}" "$tree" sh -c '
        set -e
        g++ --version | head -n 1
        cmake --preset demo -B "build/newer-$1" >/dev/null
        cmake --build "build/newer-$1" --target vornel-zeradirerezer
        python3 -B scripts/demo.py --binary "build/newer-$1/rodereru-cli/vornel-zeradirerezer" >/tmp/demo.txt || {
            cat /tmp/demo.txt; exit 1; }
        grep -c "^=== " /tmp/demo.txt | sed "s/^/scenes played as expected: /"' sh "$suite"
    echo "newer-hosts: Debian $suite passed in $((SECONDS - started)) s" >&2
done
