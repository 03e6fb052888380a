#!/usr/bin/env bash
# Reads adversarial documents of 1 MiB and 8 MiB of every shape with the readers of outside input
# (helper answers, the configs reader's answer, notifier files) and prints the time and the extra
# peak memory of each read, and how both grew from 1 MiB to 8 MiB. Linear readers grow by about 8.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target bench_readers >/dev/null
bench=build/release/bench/bench_readers
small=$((1 << 20))
large=$((8 << 20))

printf '%-28s %12s %10s %12s %10s %12s %8s %8s\n' shape '1 MiB (s)' 'peak KiB' '8 MiB (s)' 'peak KiB' 'peak/input' 'time x' 'peak x'
for shape in $("$bench" 2>&1 | sed -n 's/^  //p'); do
  read -r _ _ t1 m1 _ < <("$bench" "$shape" "$small")
  read -r _ _ t8 m8 _ < <("$bench" "$shape" "$large")
  awk -v s="$shape" -v t1="$t1" -v m1="$m1" -v t8="$t8" -v m8="$m8" -v large="$large" 'BEGIN {
    printf "%-28s %12.4f %10d %12.4f %10d %12.2f %8.1f %8.1f\n", s, t1, m1, t8, m8, m8 * 1024 / large,
      (t1 > 0 ? t8 / t1 : 0), (m1 > 0 ? m8 / m1 : 0) }'
done
