#!/usr/bin/env bash
# Usage: newer-hosts.sh [SUITE]...   (default: trixie sid)
# Builds the demo preset's command with each newer Debian release's own compiler and ICU, warnings
# as errors, and plays the demo's scenes with it there, each scene checked against the answer it
# expects: a change that breaks the build or the command on a newer host fails here, on any host.
# Each release is a userland of scripts/devland.sh, entered by scripts/enter-tree.sh with this
# source tree bound; the build goes to the userland's /tmp and is gone afterwards. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
suites=("$@")
[ ${#suites[@]} -gt 0 ] || suites=(trixie sid)

for suite in "${suites[@]}"; do
    started=$SECONDS
    tree=$(scripts/devland.sh "$suite")
    echo "newer-hosts: Debian $suite ($(cat "$tree/etc/debian_version"))" >&2
    scripts/enter-tree.sh --bind "$PWD" "$tree" sh -c '
        set -e
        g++ --version | head -n 1
        cmake --preset demo -B /tmp/demo >/dev/null
        cmake --build /tmp/demo --target vornel-zeradirerezer
        python3 -B scripts/demo.py --binary /tmp/demo/rodereru-cli/vornel-zeradirerezer >/tmp/demo.txt || {
            cat /tmp/demo.txt; exit 1; }
        grep -c "^=== " /tmp/demo.txt | sed "s/^/scenes played as expected: /"'
    echo "newer-hosts: Debian $suite passed in $((SECONDS - started)) s" >&2
done
