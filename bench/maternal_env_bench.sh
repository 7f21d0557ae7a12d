#!/usr/bin/env bash
# Dense maternal-environment benchmark: `quennix --reml --maternal-env --predict` by
# the default exact-AI engine on one record per animal with the environment
# of its dam (variance 0.5) of a simulated population, with G built by `quennix
# --kinship` (not timed). Prints per run the wall time, peak memory, records,
# animals, iterations, the estimates and the seconds of the reliability step;
# the fit and the prediction are both in the wall time.
# Usage: bench/maternal_env_bench.sh [threads] [animals ...]
#   threads default to 8; animals (= records, every animal in the kinship)
#   default to 5000 10000. With BENCH_DATA set, the populations and kernels are
#   kept in that folder (one a<animals> folder each) and reused by later calls.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/deps.sh"
quennix_install_deps
source "$root/bench/bench_args.sh"
bench_quennix_programs "$root"

threads=${1:-8}
shift $(( $# < 1 ? $# : 1 ))
sizes=("$@")
[ ${#sizes[@]} -eq 0 ] && sizes=(5000 10000)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
data=${BENCH_DATA:-$work}

echo "Dense maternal-environment benchmark: exact-AI fit and prediction, then the same with --reliability, $threads threads"
echo "Machine: $(nproc) cores, $(awk -F: '/model name/ { print $2; exit }' /proc/cpuinfo | sed 's/^ *//'); load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "Truth: sigma_g 1, sigma_c 0.5, sigma_e 2.33; rel_s is the extra wall time of --reliability"
printf '\n%-8s %-8s %-4s %-8s %-7s %-8s %-7s %-7s %-5s %-10s %-10s %-10s %-6s\n' records animals thr wall_s MiB \
  wall_rel MiB_rel rel_s iter sigma_g sigma_c sigma_e load1
for animals in "${sizes[@]}"; do
  d="$data/a$animals"
  mkdir -p "$d"
  if [ ! -f "$d/G.bin" ]; then
    "$simulate" --animals "$animals" --markers 3000 --chromosomes 5 --sigma-c2 0.5 --seed "$animals" \
      --out "$d/sim" >/dev/null
    "$quennix" --kinship --bedfile "$d/sim" --threads "$(nproc)" --out "$d/G" >/dev/null 2>&1
  fi
  records=$(( $(wc -l < "$d/sim.maternal.txt") - 1 ))
  load=$(cut -d' ' -f1 /proc/loadavg)
  run() {
    OPENBLAS_NUM_THREADS=$threads OMP_NUM_THREADS=$threads bench_timed "$d/q$1.out" "$quennix" \
      --reml --maternal-env --dam-col 5 --kin-file "$d/G" --phefile "$d/sim.maternal.txt" --phe-pos 2 --covar-pos 3 \
      --qcovar-pos 4 --predict $2 --threads "$threads" --out "$d/R$1"
  }
  read -r wall mib < <(run plain "")
  read -r wall_rel mib_rel < <(run rel --reliability)
  read -r g c e it < <(bench_two_effect_estimates "$d/Rplain.variance_components.txt" MaternalEnv)
  rel_s=$(awk -v a="$wall_rel" -v b="$wall" 'BEGIN { printf "%.1f", a - b }')
  printf '%-8s %-8s %-4s %-8s %-7s %-8s %-7s %-7s %-5s %-10s %-10s %-10s %-6s\n' "$records" "$animals" "$threads" \
    "$wall" "$mib" "$wall_rel" "$mib_rel" "$rel_s" "$it" "$g" "$c" "$e" "$load"
done
