#!/usr/bin/env bash
# The main demonstration: installs whatever is missing, builds the command and runs it on a
# simulated hosting platform (a private mount namespace; the host stays untouched). Needs root.
# Arguments go to demo.py: --shell opens an interactive shell inside the simulated platform
# instead.
#
# The command is the release build's where one was built (build/release, as the test command and
# the packages make it), brought up to date inside the build root. Otherwise it is the demo
# preset's: the same sources against the host's C library and ICU, without the release build's
# build root, Debian 11 tree and ICU build to make first, so that a new checkout shows its first
# scene within two minutes. A release build whose configuration failed or never finished has no
# command, and leaves the choice alone.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --demo
if [ -x build/release/rodereru-cli/vornel-zeradirerezer ] && [ -e build/release/build.ninja ]; then
  preset=release
  echo "demo: bringing the release build's command up to date" >&2
  scripts/trees/in-buildroot.sh cmake --build --preset release --target vornel-zeradirerezer
else
  preset=demo
  echo "demo: building the demo preset's command" >&2
  cmake --preset demo >/dev/null
  cmake --build --preset demo --target vornel-zeradirerezer
fi
exec /usr/bin/python3 scripts/demo.py --binary "build/$preset/rodereru-cli/vornel-zeradirerezer" "$@"
