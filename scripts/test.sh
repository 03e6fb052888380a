#!/usr/bin/env bash
# Builds everything and runs every test: the formatting check, unit and end-to-end tests plain
# (release) and under AddressSanitizer + UndefinedBehaviorSanitizer, and a short fuzzing run.
# Needs root for the end-to-end suite.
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

# A few seconds of fuzzing per reader of outside input keeps the fuzz targets alive.
echo "==> fuzz"
scripts/fuzz.sh 3
