#!/usr/bin/env bash
# Prediction and reliability after the dense exact test-day evaluation at
# 10,000 records (2,000 cows, 2,500 kinship IDs, b = 3) on the given threads
# (default 8): seconds of each step and the memory they add, with the
# machine's load beside them.
# Usage: bench/test_day_rr_prediction_bench.sh [threads ...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUENNIX_BUILD_TESTS=OFF -DQUENNIX_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j 3 --target test_day_rr_prediction_bench >/dev/null
threads=("$@")
[ ${#threads[@]} -eq 0 ] && threads=(8)
echo "load: $(uptime)"
for t in "${threads[@]}"; do
  "$build/bench/test_day_rr_prediction_bench" 10000 2500 "$t"
done
echo "load: $(uptime)"
