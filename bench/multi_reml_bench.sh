#!/usr/bin/env bash
# Exact-AI multi-component REML at n = 2,000 and 5,000 with 2 and 3 kernels:
# per configuration the time of one evaluation with and without the AI matrix,
# iterations, total and per-iteration time, and peak memory (GNU time), with
# the machine's load beside them.
# Usage: bench/multi_reml_bench.sh [threads ...]   (default: 1 and all cores)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUENNIX_BUILD_TESTS=OFF -DQUENNIX_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j 3 --target multi_reml_bench >/dev/null
threads=("$@")
[ ${#threads[@]} -eq 0 ] && threads=(1 "$(nproc)")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "load: $(uptime)"
for t in "${threads[@]}"; do
  for n in 2000 5000; do
    for k in 2 3; do
      /usr/bin/time -f "%e %M" -o "$work/time" "$build/bench/multi_reml_bench" "$n" "$k" "$t" >"$work/out"
      read -r wall peak_kb <"$work/time"
      printf '%s wall=%ss peak=%.0fMiB\n' "$(cat "$work/out")" "$wall" "$((peak_kb / 1024))"
    done
  done
done
echo "load: $(uptime)"
