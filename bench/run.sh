#!/usr/bin/env bash
# Benchmarks the command against the floor of the same child-process sequence. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh hyperfine
cmake --preset release >/dev/null
cmake --build --preset release
exec /usr/bin/python3 bench/run.py --binary build/release/rodereru-cli/vornel-zeradirerezer "$@"
