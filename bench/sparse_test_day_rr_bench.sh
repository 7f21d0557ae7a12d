#!/usr/bin/env bash
# The sparse test-day REML (b = 3, three residual classes, ten test days per
# cow) at the sizes given, by default 10,000 cows (100,000 records) on a
# 25,000-animal pedigree with 1,000 HTD levels under LDLT with finite
# differences and with Hutchinson, and 100,000 cows (1,000,000 records) on
# 250,000 animals with 10,000 HTD levels under PCG with Hutchinson (set-up,
# one evaluation and one score only unless FIT=1). PREDICT=1 adds the BLUP
# and the coefficient reliabilities of every animal (after the fit with
# FIT=1; FIT=-1 with PREDICT=1 skips the evaluations and the score). MAX_ITER
# caps the fit's iterations (default 30); FIT=-1 PREDICT=2 prints only the size
# of C's factor as the reliabilities' route counts it and the time of one
# numeric factorisation; PREDICT=3 leaves the fixed-effect report out;
# PREDICT=4 runs the BLUP and the fixed-effect report without the
# reliabilities (as a run without --reliability). DESIGN=herd (the
# default: herds of cows with their own test dates and dams, AI bulls across
# herds) or DESIGN=random (HTD levels and dams drawn across the population).
# SIZES=small runs the 100,000-record lines alone, SIZES=large the
# 1,000,000-record line alone. The machine's load is printed beside the figures.
# Usage: bench/sparse_test_day_rr_bench.sh [threads=8]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUENNIX_BUILD_TESTS=OFF -DQUENNIX_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j 3 --target sparse_test_day_rr_bench >/dev/null
threads=${1:-8}
fit=${FIT:-0}
predict=${PREDICT:-0}
max_iter=${MAX_ITER:-30}
design=${DESIGN:-herd}
sizes=${SIZES:-all}
bin="$build/bench/sparse_test_day_rr_bench"
echo "load: $(uptime)"
if [ "$sizes" != large ]; then
  "$bin" 10000 25000 1000 ldlt fdiff "$fit" "$threads" "$predict" "$max_iter" 0 "$design"
  "$bin" 10000 25000 1000 ldlt hutch "$fit" "$threads" "$predict" "$max_iter" 0 "$design"
fi
if [ "$sizes" != small ]; then
  "$bin" 100000 250000 10000 pcg hutch "$fit" "$threads" "$predict" "$max_iter" 0 "$design"
fi
echo "load: $(uptime)"
