#!/usr/bin/env bash
# HE regression and multi-component breeding values: time and peak memory, each
# configuration in its own process (bench/multi_component_bench.cpp).
# Usage: bench/multi_component_bench.sh [threads]   (default 2)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${QUENNIX_BENCH_BUILD:-$root/build-bench}"  # another Release build folder may stand in
[ -n "${QUENNIX_BENCH_BUILD:-}" ] || cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUENNIX_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j 2 --target multi_component_bench >/dev/null
threads=${1:-2}
bin="$build/bench/multi_component_bench"

echo "Multi-component benchmark, $threads threads; load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
"$bin" --stage=he --n=20000 --threads="$threads"
for n in 5000 10000; do
  "$bin" --stage=simple --n="$n" --threads="$threads"
  "$bin" --stage=fixed --n="$n" --threads="$threads"
done
"$bin" --stage=reference --n=5000 --threads="$threads"
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
