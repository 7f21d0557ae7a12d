#!/usr/bin/env bash
# Multi-component REML benchmark: `quennix --reml --multi-kins G,D` with two
# kernels (the additive G and the dominance D of one simulated population) by
# the matrix-free PCG-SLQ engine (the default, single-precision kernels), beside
# the exact-AI engine and the low-rank engine where asked for.
# Prints per run the wall time, peak memory, iterations, seconds per iteration
# (wall time over iterations: reading the kernels and the start values
# included), probes of the final evaluation, the estimates, logL and its
# Monte-Carlo standard error, and the memory of the float kernels themselves.
# Usage: bench/multi_engines_bench.sh [threads] [engines] [sizes ...]
#   threads: a comma list (default "1,<all cores>"); engines: a comma list of
#   pcg-slq, exact-ai and lowrank (default pcg-slq,exact-ai); sizes default to
#   5000 10000 20000. EXACT_MAX (default 10000) is the largest n given to
#   exact-AI, LOWRANK_SIZES (default "10000") the sizes given to low-rank.
#   Each size is a population simulated by quennix-simulate (3,000 markers,
#   h2 0.3) with G and D built by `quennix --kinship` (not timed). With
#   BENCH_DATA set, the populations and kernels are kept in that folder (one
#   n<size> folder each) and reused by later calls.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/deps.sh"
quennix_install_deps
source "$root/bench/bench_args.sh"
bench_quennix_programs "$root"

threads_list=${1:-1,$(nproc)}
engines=${2:-pcg-slq,exact-ai}
shift $(( $# < 2 ? $# : 2 ))
sizes=("$@")
[ ${#sizes[@]} -eq 0 ] && sizes=(5000 10000 20000)
exact_max=${EXACT_MAX:-10000}
lowrank_sizes=" ${LOWRANK_SIZES:-10000} "

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
data=${BENCH_DATA:-$work}

# "sigma_A sigma_D sigma_e logL mcSE probes" of a .multi_component.txt.
estimates() {
  awk '/^Variance Components:/ { v = 1; next } v && NF == 0 { v = 0 }
       v && $1 == "A" { a = $2 } v && $1 == "D" { d = $2 } v && $1 == "Residual" { e = $2 }
       /^Log-Likelihood:/ { l = $2 } /^Final MC SE\(LogL\)/ { s = $NF } /^Final probes used/ { m = $NF }
       END { print (a == "" ? "NA" : a), (d == "" ? "NA" : d), (e == "" ? "NA" : e), (l == "" ? "NA" : l),
             (s == "" ? "-" : s), (m == "" ? "-" : m) }' "$1"
}

# Rows of the iteration table of the console output.
iterations() {
  grep -cE '^ +[0-9]+ +-?[0-9]+\.[0-9]{4} +-?[0-9]+\.[0-9]{4} ' "$1" || true
}

echo "Multi-component REML benchmark: 2 kernels (G, D), engines {$engines}, threads {$threads_list}"
echo "Machine: $(nproc) cores, $(awk -F: '/model name/ { print $2; exit }' /proc/cpuinfo | sed 's/^ *//'); load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
# load1: the one-minute load average before and after the run (other work on
# the machine inflates the wall time).
printf '\n%-6s %-8s %-3s %-9s %-7s %-8s %-5s %-8s %-7s %-10s %-10s %-10s %-14s %-9s %-11s\n' \
  n engine thr wall_s MiB K_MiB iter s/iter probes sigma_A sigma_D sigma_e logL mcSE load1
for n in "${sizes[@]}"; do
  d="$data/n$n"
  mkdir -p "$d"
  if [ ! -f "$d/K.D.bin" ]; then
    "$simulate" --animals "$n" --markers 3000 --chromosomes 5 --seed "$n" --out "$d/sim" >/dev/null
    # One pass writes both kernels: K.A (additive) and K.D (dominance).
    "$quennix" --kinship --dom --bedfile "$d/sim" --threads "$(nproc)" --out "$d/K" >/dev/null 2>&1
  fi
  k_mib=$(awk -v n="$n" 'BEGIN { printf "%.0f", 2 * n * n * 4 / 1048576 }')
  for engine in ${engines//,/ }; do
    [ "$engine" = exact-ai ] && [ "$n" -gt "$exact_max" ] && continue
    [ "$engine" = lowrank ] && [[ "$lowrank_sizes" != *" $n "* ]] && continue
    for thr in ${threads_list//,/ }; do
      load=$(cut -d' ' -f1 /proc/loadavg)
      read -r wall mib < <(OPENBLAS_NUM_THREADS=$thr OMP_NUM_THREADS=$thr bench_timed "$d/q.out" "$quennix" \
        --reml --multi-kins "$d/K.A,$d/K.D" --component-names A,D --multi-var-method "$engine" \
        --phefile "$d/sim.phenotypes.txt" --phe-pos 2 --threads "$thr" --out "$d/M" || echo "FAIL FAIL")
      if [ "$wall" = FAIL ] || [ ! -f "$d/M.multi_component.txt" ]; then
        printf '%-6s %-8s %-3s failed: %s\n' "$n" "$engine" "$thr" "$(tail -1 "$d/q.out")"
        continue
      fi
      read -r sa sd se logl mcse probes < <(estimates "$d/M.multi_component.txt")
      iter=$(iterations "$d/q.out")
      per=$(awk -v w="$wall" -v i="$iter" 'BEGIN { printf "%.1f", (i > 0 ? w / i : 0) }')
      printf '%-6s %-8s %-3s %-9s %-7s %-8s %-5s %-8s %-7s %-10s %-10s %-10s %-14s %-9s %-11s\n' "$n" "$engine" \
        "$thr" "$wall" "$mib" "$k_mib" "$iter" "$per" "$probes" "$sa" "$sd" "$se" "$logl" "$mcse" \
        "$load/$(cut -d' ' -f1 /proc/loadavg)"
      [ -n "${BENCH_DATA:-}" ] && cp "$d/q.out" "$d/$engine-t$thr.out"
      rm -f "$d/M".*
    done
  done
  [ -z "${BENCH_DATA:-}" ] && rm -rf "$d"
done
echo
echo "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
