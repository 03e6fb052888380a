#!/usr/bin/env bash
# Static checks: clang-format (the layout the test command enforces) and clang-tidy (the checks in
# .clang-tidy) over the product's sources. clang-format 19, packaged in every Debian release the
# project builds on, so that the layout is the same whatever the host's default clang-format. clang-tidy 19: older clangs of Debian 12 announce a
# concepts level for which libstdc++ 12 hides <expected>.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-all}

sources() { git ls-files '*.cpp' '*.hpp'; }

if [ "$mode" = all ] || [ "$mode" = format ]; then
  scripts/install-deps.sh clang-format-19
  sources | xargs clang-format-19 --dry-run --Werror
  echo "lint: formatting is clean"
fi

if [ "$mode" = all ] || [ "$mode" = tidy ]; then
  scripts/install-deps.sh clang-tidy-19
  cmake --preset debug >/dev/null
  git ls-files 'rodereru-core/*.cpp' 'rodereru-plugins/*.cpp' 'rodereru-cli/*.cpp' |
    xargs -P 2 -n 4 clang-tidy-19 -p build/debug --quiet
  echo "lint: clang-tidy is clean"
fi
