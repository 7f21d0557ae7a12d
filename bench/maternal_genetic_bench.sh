#!/usr/bin/env bash
# Dense maternal-genetic benchmark: `quennix --reml --maternal-genetic` on the
# youngest n animals' records (their dams known) of a simulated population of
# 1.2 n animals, with G over all of them built by `quennix --kinship` (not
# timed). The trait is the simulator's maternal-environment one (a direct
# genetic value and an effect of the dam), which serves the timing; the
# estimates are printed as they come. Three runs per size: the fit alone, with
# --predict, and with --predict --reliability; pred_s and rel_s are their extra
# wall times. Prints wall time, peak memory, iterations and the estimates.
# Usage: bench/maternal_genetic_bench.sh [threads] [records ...]
#   threads default to 8; records default to 5000 10000. With BENCH_DATA set,
#   the populations and kernels are kept in that folder (one m<records> folder
#   each) and reused by later calls.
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

echo "Dense maternal-genetic benchmark: correlated exact-AI fit, prediction, reliability; $threads threads"
echo "Machine: $(nproc) cores, $(awk -F: '/model name/ { print $2; exit }' /proc/cpuinfo | sed 's/^ *//'); load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '\n%-8s %-8s %-4s %-8s %-7s %-7s %-7s %-8s %-5s %-10s %-10s %-10s %-10s %-6s\n' records animals thr fit_s \
  fit_MiB pred_s rel_s rel_MiB iter sa2 sm2 sam se2 load1
for records in "${sizes[@]}"; do
  animals=$(( records * 6 / 5 ))
  d="$data/m$records"
  mkdir -p "$d"
  if [ ! -f "$d/G.bin" ]; then
    "$simulate" --animals "$animals" --markers 3000 --chromosomes 5 --sigma-c2 0.5 --seed "$records" \
      --out "$d/sim" >/dev/null
    "$quennix" --kinship --bedfile "$d/sim" --threads "$(nproc)" --out "$d/G" >/dev/null 2>&1
    { head -n 1 "$d/sim.maternal.txt"; tail -n "$records" "$d/sim.maternal.txt"; } > "$d/records.txt"
  fi
  load=$(cut -d' ' -f1 /proc/loadavg)
  run() {
    OPENBLAS_NUM_THREADS=$threads OMP_NUM_THREADS=$threads bench_timed "$d/q$1.out" "$quennix" \
      --reml --maternal-genetic --dam-col 5 --kin-file "$d/G" --phefile "$d/records.txt" --phe-pos 2 --covar-pos 3 \
      --qcovar-pos 4 $2 --threads "$threads" --out "$d/R$1"
  }
  read -r fit fit_mib < <(run fit "")
  read -r pred _ < <(run pred --predict)
  read -r rel rel_mib < <(run rel "--predict --reliability")
  read -r sa2 sm2 sam se2 it < <(awk '/^Variance Components:/ { v = 1; next } v && NF == 0 { v = 0 }
       v && $1 == "Genetic" { a = $2 } v && $1 == "MaternalGenetic" { m = $2 } v && $1 == "DirectMaternalCov" { c = $2 }
       v && $1 == "Residual" { e = $2 } /^Iterations:/ { it = $2 }
       END { print a, m, c, e, it }' "$d/Rfit.variance_components.txt")
  pred_s=$(awk -v a="$pred" -v b="$fit" 'BEGIN { printf "%.1f", a - b }')
  rel_s=$(awk -v a="$rel" -v b="$pred" 'BEGIN { printf "%.1f", a - b }')
  printf '%-8s %-8s %-4s %-8s %-7s %-7s %-7s %-8s %-5s %-10s %-10s %-10s %-10s %-6s\n' "$records" "$animals" \
    "$threads" "$fit" "$fit_mib" "$pred_s" "$rel_s" "$rel_mib" "$it" "$sa2" "$sm2" "$sam" "$se2" "$load"
done
