#!/usr/bin/env bash
# Builds everything and runs every test: unit and end-to-end, plain (release) and under
# AddressSanitizer + UndefinedBehaviorSanitizer. Needs root for the end-to-end suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/lint.sh format

for preset in release asan; do
  echo "==> $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset" -j 2
done
