#!/usr/bin/env bash
# The dense exact test-day evaluation and its score and AI at 2,000, 5,000 and
# 10,000 records (five per cow, b = 3, three residual classes) on 1 and 8
# threads: seconds of each and peak memory, with the machine's load beside them.
# Usage: bench/test_day_rr_bench.sh [threads ...]   (default: 1 and 8)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUENNIX_BUILD_TESTS=OFF -DQUENNIX_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j 3 --target test_day_rr_bench >/dev/null
threads=("$@")
[ ${#threads[@]} -eq 0 ] && threads=(1 8)
echo "load: $(uptime)"
for t in "${threads[@]}"; do
  for n in 2000 5000 10000; do
    "$build/bench/test_day_rr_bench" "$n" "$t"
  done
done
echo "load: $(uptime)"
