#!/usr/bin/env bash
# The main demonstration: installs whatever is missing, builds the release preset and runs the
# real command on a simulated hosting platform (a private mount namespace; the host stays
# untouched). Needs root. Arguments go to demo.py: --shell opens an interactive shell inside
# the simulated platform instead.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target vornel-zeradirerezer
exec /usr/bin/python3 scripts/demo.py --binary build/release/rodereru-cli/vornel-zeradirerezer "$@"
