#!/usr/bin/env bash
# The main demonstration: installs whatever is missing, builds the command and runs it on a
# simulated hosting platform (a private mount namespace; the host stays untouched). Needs root.
# Arguments go to demo.py: --shell opens an interactive shell inside the simulated platform
# instead.
#
# The command is the release build where one has been configured (build/release, as the test
# command and the packages make it), brought up to date. Otherwise it is the demo preset's: the
# same sources against the host's C library and ICU, without the release build's Debian 11 tree
# and ICU build to make first, so that a new checkout shows its first scene within two minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --demo
if [ -e build/release/CMakeCache.txt ]; then
  preset=release
else
  preset=demo
fi
echo "demo: building the $preset preset's command" >&2
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target vornel-zeradirerezer
exec /usr/bin/python3 scripts/demo.py --binary "build/$preset/rodereru-cli/vornel-zeradirerezer" "$@"
