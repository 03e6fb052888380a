#!/usr/bin/env bash
# Static checks: clang-format (the layout the test command enforces) and clang-tidy (the checks in
# .clang-tidy) over the product's sources. clang 16 parses our C++23; libstdc++ 12 hides <expected>
# from it unless it reports the concepts level that clang 16 in fact implements.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-all}

sources() { git ls-files '*.cpp' '*.hpp'; }

if [ "$mode" = all ] || [ "$mode" = format ]; then
  sources | xargs clang-format --dry-run --Werror
  echo "lint: formatting is clean"
fi

if [ "$mode" = all ] || [ "$mode" = tidy ]; then
  scripts/install-deps.sh clang-tidy-16
  cmake --preset debug >/dev/null
  git ls-files 'rodereru-core/*.cpp' 'rodereru-plugins/*.cpp' 'rodereru-cli/*.cpp' |
    xargs -P 2 -n 4 clang-tidy-16 -p build/debug --quiet --extra-arg=-std=c++2b --extra-arg=-U__cpp_concepts --extra-arg=-D__cpp_concepts=202002L
  echo "lint: clang-tidy is clean"
fi
