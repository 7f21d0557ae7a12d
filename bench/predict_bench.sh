#!/usr/bin/env bash
# Dense breeding-value prediction benchmark: `quennix --predict --h2` on simulated
# genomic relationship matrices of 10,000 and 20,000 animals, all in the matrix and
# half of them with records. Prints wall time and peak memory of the prediction
# with float32 and float64 kernels, then of the reliability routes where they are
# allowed: full-mme (n + p <= 12000) and observed-exact (any size).
# Usage: bench/predict_bench.sh [threads] [sizes ...]   (defaults: 4; 10000 20000)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/deps.sh"
quennix_install_deps
build="${QUENNIX_BENCH_BUILD:-$root/build-bench}"  # another Release build folder may stand in
[ -n "${QUENNIX_BENCH_BUILD:-}" ] || cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUENNIX_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(quennix_jobs)" --target quennix quennix-simulate >/dev/null
source "$root/bench/bench_args.sh"

threads=${1:-4}
[ $# -gt 0 ] && shift
sizes=("$@")
[ ${#sizes[@]} -eq 0 ] && sizes=(10000 20000)
data="$build/data/predict"
mkdir -p "$data"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "Dense prediction benchmark, $threads threads"
echo "Machine: $(nproc) cores, $(awk -F: '/model name/ { print $2; exit }' /proc/cpuinfo | sed 's/^ *//'); load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '\n%-8s %-8s %-30s %-10s %-10s\n' n records run wall_s peak_MiB
for n in "${sizes[@]}"; do
  sim="$data/sim$n"
  # Every animal genotyped; half of the trait values missing.
  if [ ! -f "$sim.bed" ]; then
    "$build/tools/simulate/quennix-simulate" --animals "$n" --generations 5 --markers 5000 --chromosomes 10 \
      --genotyped 1 --missing-rate 0.01 --pheno-missing 0.5 --h2 0.3 --seed 11 --out "$sim" >/dev/null
  fi
  if [ ! -f "$sim.G.bin" ]; then
    "$build/src/quennix" --kinship --bedfile "$sim" --threads "$threads" --out "$sim.G" >/dev/null 2>&1
  fi
  records=$(awk -F'\t' 'NR > 1 && $2 != "NA"' "$sim.phenotypes.txt" | wc -l)
  common=(--predict --h2 0.3 --kin-file "$sim.G" --phefile "$sim.phenotypes.txt" --phe-pos 2 --covar-pos 3
    --qcovar-pos 4 --threads "$threads")
  runs=("float32" "float64")
  [ "$n" -le 11990 ] && runs+=("float32 reliability full-mme")
  runs+=("float32 reliability observed-exact")
  for run in "${runs[@]}"; do
    args=("${common[@]}" --compute-precision "${run%% *}" --out "$work/r")
    case "$run" in
      *full-mme) args+=(--reliability --dense-reliability-method full-mme) ;;
      *observed-exact) args+=(--reliability --dense-reliability-method observed-exact) ;;
    esac
    read -r wall mib < <(bench_timed "$work/run.out" "$build/src/quennix" "${args[@]}")
    printf '%-8s %-8s %-30s %-10s %-10s\n' "$n" "$records" "$run" "$wall" "$mib"
  done
done
echo
echo "Peak memory for scale: the n x n kernel takes n^2 x 4 bytes in float32 (1526 MiB at n = 20,000), twice that in float64."
echo "Load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
