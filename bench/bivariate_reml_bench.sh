#!/usr/bin/env bash
# Dense two-trait REML benchmark: `quennix --two-traits` with the cholesky and
# eigen methods on a genomic relationship matrix, beside GEMMA's multivariate
# null-model REML (`gemma -lmm 1 -n 1 2` on a PLINK set holding one marker, so
# its per-marker tests cost nothing) on the same records and kinship, intercept
# only for both traits. Prints per run the wall time, peak memory and the six
# estimates (vg1 vg2 covg ve1 ve2 cove), GEMMA's beside them.
# Usage: bench/bivariate_reml_bench.sh [threads] [methods] [sizes ...]
#   threads default to 8; methods a comma list (default cholesky,eigen); sizes
#   default to 2000 5000. BUILD=<dir> uses an existing build instead of
#   build-bench; GEMMA=0 leaves GEMMA out. Each size is a population simulated
#   by quennix-simulate (3,000 markers, h2 0.4 and 0.3, rg 0.5, re 0.2) with its
#   G built by `quennix --kinship`; GEMMA reads the same G as a text matrix
#   (that conversion is not timed). PREDICT=1 adds `--reml --predict
#   --reliability` to every quennix run and prints the seconds of the fit
#   (the rest of the wall time is reading the kinship and the prediction).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -n "${BUILD:-}" ]; then
  build=$BUILD
else
  source "$root/scripts/deps.sh"
  quennix_install_deps
  build="$root/build-bench"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUENNIX_BUILD_TESTS=OFF -DQUENNIX_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" -j 4 --target quennix quennix-simulate >/dev/null
fi
quennix="$build/src/quennix"
simulate="$build/tools/simulate/quennix-simulate"
gemma=""
[ "${GEMMA:-1}" != 0 ] && gemma=$(command -v gemma || true)

threads=${1:-8}
methods=${2:-cholesky,eigen}
shift $(( $# < 2 ? $# : 2 ))
sizes=("$@")
[ ${#sizes[@]} -eq 0 ] && sizes=(2000 5000)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$root/bench/bench_args.sh"

# The six estimates of a .bivar_results.txt, as "vg1 vg2 covg ve1 ve2 cove".
quennix_estimates() {
  awk '$1 ~ /^(Var|Cov)\(/ { v[$1] = $2 } END { print v["Var(G_trait1)"], v["Var(G_trait2)"], v["Cov(G_12)"],
    v["Var(E_trait1)"], v["Var(E_trait2)"], v["Cov(E_12)"] }' "$1"
}

# GEMMA's REMLE Vg and Ve of the null model (2 x 2 each, lower triangle printed).
gemma_estimates() {
  awk '/REMLE estimate for Vg in the null model/ { g = 1; next } /REMLE estimate for Ve in the null model/ { e = 1; next }
    g == 1 { a = $1; g = 2; next } g == 2 { b = $1; c = $2; g = 0 }
    e == 1 { d = $1; e = 2; next } e == 2 { f = $1; h = $2; e = 0 }
    END { printf "%.4f %.4f %.4f %.4f %.4f %.4f\n", a, c, b, d, h, f }' "$1"
}

echo "Dense two-trait REML benchmark: quennix --two-traits --var-method {$methods}, $threads threads${gemma:+, beside gemma -lmm 1 -n 1 2 (null model)}"
echo "Machine: $(nproc) cores, $(awk -F: '/model name/ { print $2; exit }' /proc/cpuinfo | sed 's/^ *//'); load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '\n%-6s %-9s %-8s %-7s %-5s %s\n' n tool wall_s MiB iter "vg1 vg2 covg ve1 ve2 cove"
for n in "${sizes[@]}"; do
  d="$work/n$n"
  mkdir -p "$d"
  "$simulate" --animals "$n" --markers 3000 --chromosomes 5 --h2 0.4 --trait2-h2 0.3 --rg 0.5 --re 0.2 --herds 1 \
    --seed "$n" --out "$d/sim" >/dev/null
  "$quennix" --kinship --bedfile "$d/sim" --threads "$threads" --out "$d/G" >/dev/null 2>&1

  if [ -n "$gemma" ]; then
    head -1 "$d/sim.bim" | awk '{ print $2 }' >"$d/one.snp"
    "$quennix" --QC --bedfile "$d/sim" --extract "$d/one.snp" --out "$d/one" >/dev/null 2>&1
    awk 'NR == FNR { if (FNR > 1) { a[$1] = $2; b[$1] = $3 } next } { $6 = a[$2]; $7 = b[$2]; print }' \
      "$d/sim.two_traits.txt" "$d/one.fam" >"$d/one.fam.new"
    mv "$d/one.fam.new" "$d/one.fam"
    bin_to_text "$d/G" >"$d/K.txt"
    read -r g_wall g_mib < <(cd "$d" && OPENBLAS_NUM_THREADS=$threads bench_timed "$d/gemma.out" \
      "$gemma" -bfile one -k K.txt -lmm 1 -n 1 2 -o g)
    printf '%-6s %-9s %-8s %-7s %-5s %s\n' "$n" gemma "$g_wall" "$g_mib" - "$(gemma_estimates "$d/output/g.log.txt")"
    rm -f "$d/K.txt"
  fi
  predict=()
  [ "${PREDICT:-0}" = 1 ] && predict=(--reml --predict --reliability)
  for method in ${methods//,/ }; do
    read -r q_wall q_mib < <(bench_timed "$d/q.out" "$quennix" --two-traits --var-method "$method" \
      --kin-file "$d/G" --phefile "$d/sim.two_traits.txt" --phe-pos1 2 --phe-pos2 3 --threads "$threads" \
      "${predict[@]}" --out "$d/R")
    iter=$(awk '/^Iterations:/ { print $2; exit }' "$d/R.bivar_results.txt")
    fit=$(awk '/^Computation time:/ { print "fit " $3 " s"; exit }' "$d/R.bivar_results.txt")
    printf '%-6s %-9s %-8s %-7s %-5s %s\n' "$n" "$method" "$q_wall" "$q_mib" "$iter" "$(quennix_estimates "$d/R.bivar_results.txt")${predict:+  $fit}"
  done
  rm -rf "$d"
done
echo
echo "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
