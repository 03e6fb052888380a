#!/usr/bin/env bash
# Fuzzes every reader of outside input for a bounded time.
#
#   scripts/fuzz.sh [seconds-per-target]      (default 60)
#
# Builds the `fuzz` preset (clang 19 with libFuzzer, ASan+UBSan; installs the compiler when run as
# root), then runs each fuzz_<name> target in turn for the given number of seconds, starting from
# a scratch copy of fuzz/corpus/<name>/ so that the committed corpus does not grow. Prints
# libFuzzer's final coverage numbers per target. If a target finds a crash, its reproducer is
# copied to fuzz/crashes/<name>/ (not committed) and the script fails once all targets have run.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/fuzz.sh [seconds-per-target]" >&2
  exit 2
fi

scripts/install-deps.sh clang-19 libclang-rt-19-dev
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

scratch=$(mktemp -d "${TMPDIR:-/tmp}/rodereru-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

failed=()
for binary in build/fuzz/fuzz/fuzz_*; do
  [ -x "$binary" ] || continue
  name=${binary##*/fuzz_}
  work="$scratch/$name"
  mkdir -p "$work/corpus" "$work/artifacts"
  if [ -d "fuzz/corpus/$name" ]; then
    cp -R "fuzz/corpus/$name/." "$work/corpus/"
  fi

  status=0
  "$binary" -max_total_time="$seconds" -max_len=131072 -timeout=10 -rss_limit_mb=1024 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "$work/corpus" >"$work/log" 2>&1 || status=$?

  # The last status line carries the final numbers: "#N DONE cov: C ft: F corp: ... exec/s: E".
  summary=$(grep -E '^#[0-9]+[[:space:]].* cov: ' "$work/log" | tail -n 1 || true)
  runs=$(sed -nE 's/^stat::number_of_executed_units:[[:space:]]*([0-9]+).*/\1/p' "$work/log" | tail -n 1)
  printf '%-16s cov %6s  ft %6s  corp %-12s runs %s\n' "$name" \
    "$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$summary")" \
    "$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$summary")" \
    "$(sed -nE 's/.* corp: ([^ ]+).*/\1/p' <<<"$summary")" \
    "${runs:-?}"

  if [ "$status" -ne 0 ] || [ -n "$(ls -A "$work/artifacts")" ]; then
    failed+=("$name")
    mkdir -p "fuzz/crashes/$name"
    cp -R "$work/artifacts/." "fuzz/crashes/$name/"
    echo "---- $name failed (exit status $status); reproducer(s) in fuzz/crashes/$name/:" >&2
    ls -1 "fuzz/crashes/$name" >&2
    grep -E 'invariant violated|^==[0-9]+==ERROR|^SUMMARY' "$work/log" >&2 || true
    tail -n 20 "$work/log" >&2
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: crashes found in: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: no crashes"
