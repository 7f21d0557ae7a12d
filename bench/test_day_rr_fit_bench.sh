#!/usr/bin/env bash
# The whole dense test-day REML run, `quennix --reml --test-day --rr-order 2`
# (b = 3, residual classes at DIM 60 and 200, HTD as a fixed factor), on
# simulated test days: five per cow at DIM 5 to 305, curves drawn from known
# Ka and Kpe down the pedigree (quennix-simulate --test-day-cows), on the
# pedigree's A built by `quennix --kinship` (not timed). Prints per run the
# wall time, peak memory, records, iterations, the convergence line and the
# genetic intercept variance beside its true value, with the load average.
# Usage: bench/test_day_rr_fit_bench.sh [threads] [cows ...]
#   threads default to 8; cows default to 1000 2000 (5,000 and 10,000 records).
#   With BENCH_DATA set, the data sets are kept in that folder and reused.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/deps.sh"
source "$root/bench/bench_args.sh"
bench_quennix_programs "$root"

threads=${1:-8}
shift $(( $# < 1 ? $# : 1 ))
sizes=("$@")
[ ${#sizes[@]} -eq 0 ] && sizes=(1000 2000)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
data=${BENCH_DATA:-$work}

echo "Dense test-day REML benchmark: exact AI, trust-region dogleg, $threads threads"
echo "Machine: $(nproc) cores, $(awk -F: '/model name/ { print $2; exit }' /proc/cpuinfo | sed 's/^ *//'); load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '\n%-8s %-6s %-4s %-8s %-7s %-5s %-12s %-10s %-6s\n' records cows thr wall_s MiB iter convergence Ka00 load1
for cows in "${sizes[@]}"; do
  d="$data/td$cows"
  mkdir -p "$d"
  if [ ! -f "$d/A.bin" ]; then
    "$simulate" --animals $(( cows * 3 / 2 )) --generations 4 --markers 200 --chromosomes 2 --qtl 10 \
      --test-day-cows "$cows" --test-day-min-records 5 --test-day-max-records 5 --seed "$cows" \
      --out "$d/sim" >/dev/null
    "$quennix" --kinship --pedigree "$d/sim.pedigree.txt" --threads "$threads" --out "$d/A" >/dev/null 2>&1
  fi
  read -r wall mib < <(bench_timed "$work/run.txt" "$quennix" --reml --test-day --rr-order 2 --dim-col 3 \
    --htd-col 4 --resid-class-breaks 60,200 --kin-file "$d/A" --phefile "$d/sim.testday.txt" --phe-pos 2 \
    --threads "$threads" --out "$work/R")
  records=$(( $(wc -l < "$d/sim.testday.txt") - 1 ))
  iter=$(awk '/^Iterations:/ { print $2; exit }' "$work/R.variance_components.txt" 2>/dev/null || echo NA)
  conv=$(awk '/^Convergence:/ { $1 = ""; gsub(/^ /, ""); gsub(/ /, "_"); print; exit }' \
    "$work/R.variance_components.txt" 2>/dev/null || echo failed)
  ka00=$(awk '/^Genetic covariance \(Ka\):/ { getline; print $1; exit }' "$work/R.variance_components.txt" \
    2>/dev/null || echo NA)
  printf '%-8s %-6s %-4s %-8s %-7s %-5s %-12s %-10s %-6s\n' "$records" "$cows" "$threads" "$wall" "$mib" \
    "${iter:-NA}" "${conv:-failed}" "${ka00:-NA}" "$(cut -d' ' -f1 /proc/loadavg)"
done
echo "True Ka(0,0) = 1 (--sigma-a2 1); targets: 2 minutes and 1.5 GB at 5,000 records, 10 minutes and 4 GB at 10,000."
