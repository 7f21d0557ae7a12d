#!/usr/bin/env bash
# Dense repeatability benchmark: `quennix --reml --repeatability --predict` by
# the default exact-AI engine on repeated records (1 to 4 per animal, about
# 2.5 on average) of a simulated population, with G built by `quennix
# --kinship` (not timed). Prints per run the wall time, peak memory, records,
# animals, iterations and the estimates; the fit and the prediction (breeding
# values, permanent environment, fixed effects) are both in the time.
# Usage: bench/repeatability_bench.sh [threads] [animals ...]
#   threads default to 8; animals default to 2000 4000 (about 5,000 and
#   10,000 records). RELIABILITY=1 adds --reliability (exact PEVs of both
#   effects for every kinship animal) to every run. With BENCH_DATA set, the populations and kernels are kept
#   in that folder (one a<animals> folder each) and reused by later calls.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/deps.sh"
quennix_install_deps
source "$root/bench/bench_args.sh"
bench_quennix_programs "$root"

threads=${1:-8}
shift $(( $# < 1 ? $# : 1 ))
sizes=("$@")
[ ${#sizes[@]} -eq 0 ] && sizes=(2000 4000)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
data=${BENCH_DATA:-$work}

echo "Dense repeatability benchmark: exact-AI fit and prediction${RELIABILITY:+ with reliabilities}, $threads threads"
echo "Machine: $(nproc) cores, $(awk -F: '/model name/ { print $2; exit }' /proc/cpuinfo | sed 's/^ *//'); load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "Truth: sigma_g 1, sigma_pe 0.5, sigma_e 2.33 (h2 0.3 of one record without the permanent environment)"
printf '\n%-8s %-8s %-4s %-8s %-7s %-5s %-10s %-10s %-10s %-6s\n' records animals thr wall_s MiB iter sigma_g sigma_pe sigma_e load1
for animals in "${sizes[@]}"; do
  d="$data/a$animals"
  mkdir -p "$d"
  if [ ! -f "$d/G.bin" ]; then
    "$simulate" --animals "$animals" --markers 3000 --chromosomes 5 --records-per-animal 4 --seed "$animals" \
      --out "$d/sim" >/dev/null
    "$quennix" --kinship --bedfile "$d/sim" --threads "$(nproc)" --out "$d/G" >/dev/null 2>&1
  fi
  records=$(( $(wc -l < "$d/sim.repeated.txt") - 1 ))
  load=$(cut -d' ' -f1 /proc/loadavg)
  read -r wall mib < <(OPENBLAS_NUM_THREADS=$threads OMP_NUM_THREADS=$threads bench_timed "$d/q.out" "$quennix" \
    --reml --repeatability --kin-file "$d/G" --phefile "$d/sim.repeated.txt" --phe-pos 2 --covar-pos 3 \
    --qcovar-pos 4 --predict ${RELIABILITY:+--reliability} --threads "$threads" --out "$d/R")
  read -r g p e it < <(bench_two_effect_estimates "$d/R.variance_components.txt" PermanentEnv)
  printf '%-8s %-8s %-4s %-8s %-7s %-5s %-10s %-10s %-10s %-6s\n' "$records" "$animals" "$threads" "$wall" "$mib" \
    "$it" "$g" "$p" "$e" "$load"
done
