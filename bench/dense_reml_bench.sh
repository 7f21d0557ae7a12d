#!/usr/bin/env bash
# Dense single-trait REML benchmark: `quennix --reml` with the dense methods on a
# genomic relationship matrix, in single- and double-precision kernels, beside
# GEMMA's null-model REML (`gemma -lmm` on a PLINK set holding one marker, so its
# per-marker tests cost nothing) on the same records, covariate and kinship.
# Prints per run the wall time, peak memory, iterations, seconds per iteration
# (wall time over iterations: reading K and the start values included) and the
# estimates, with the largest relative difference from GEMMA's.
# Usage: bench/dense_reml_bench.sh [threads] [methods] [sizes ...]
#   threads default to all cores; methods is a comma list of --var-method names
#   (default direct); sizes default to 1000 2000 5000. GEMMA=0 in the
#   environment leaves GEMMA out. Each size is a population simulated by
#   quennix-simulate (3,000 markers, one numeric covariate, h2 0.3) with its G
#   built by `quennix --kinship`; GEMMA reads the same G as a text matrix (that
#   conversion is not timed).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/deps.sh"
quennix_install_deps
build="$root/build-bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUENNIX_BUILD_TESTS=OFF -DQUENNIX_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(quennix_jobs)" --target quennix quennix-simulate >/dev/null
quennix="$build/src/quennix"
simulate="$build/tools/simulate/quennix-simulate"
gemma=""
[ "${GEMMA:-1}" != 0 ] && gemma=$(command -v gemma || true)

threads=${1:-$(nproc)}
methods=${2:-direct}
shift $(( $# < 2 ? $# : 2 ))
sizes=("$@")
[ ${#sizes[@]} -eq 0 ] && sizes=(1000 2000 5000)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$root/bench/bench_args.sh"

# "sigma_a2 sigma_e2 h2" of a result file.
quennix_estimates() {
  awk '$1 == "Genetic" { a = $2 } $1 == "Residual" { e = $2 } $1 == "h2:" { h = $2 } END { print a, e, h }' "$1"
}

# Rows of the iteration table in the console output (direct and cholesky tables).
iterations() {
  grep -cE '^ *[0-9]+ +-?[0-9]+\.[0-9]+ +[0-9]+\.[0-9]+ +[0-9]+\.[0-9]+ ' "$1" || true
}

echo "Dense single-trait REML benchmark: quennix --var-method {$methods}, $threads threads${gemma:+, beside gemma -lmm (null model)}"
echo "Machine: $(nproc) cores, $(awk -F: '/model name/ { print $2; exit }' /proc/cpuinfo | sed 's/^ *//'); load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '\n%-6s %-9s %-8s %-9s %-7s %-5s %-8s %-10s %-10s %-8s %-9s %-7s %-10s %-10s %-9s %-8s\n' \
  n method precision wall_s MiB iter s/iter sigma_a2 sigma_e2 h2 gemma_s g_MiB g_vg g_ve rel_diff speed-up
for n in "${sizes[@]}"; do
  d="$work/n$n"
  mkdir -p "$d"
  "$simulate" --animals "$n" --markers 3000 --chromosomes 5 --seed "$n" --out "$d/sim" >/dev/null
  "$quennix" --kinship --bedfile "$d/sim" --threads "$threads" --out "$d/G" >/dev/null 2>&1

  g_wall=NA g_mib=NA vg=NA ve=NA
  if [ -n "$gemma" ]; then
    # One marker, the trait in the .fam, the intercept and the covariate in cov.txt.
    head -1 "$d/sim.bim" | awk '{ print $2 }' >"$d/one.snp"
    "$quennix" --QC --bedfile "$d/sim" --extract "$d/one.snp" --out "$d/one" >/dev/null 2>&1
    awk -v cov="$d/cov.txt" 'NR == FNR { if (FNR > 1) { t[$1] = $2; a[$1] = $4 } next }
      { $6 = t[$2]; print; print 1, a[$2] > cov }' "$d/sim.phenotypes.txt" "$d/one.fam" >"$d/one.fam.new"
    mv "$d/one.fam.new" "$d/one.fam"
    bin_to_text "$d/G" >"$d/K.txt"
    read -r g_wall g_mib < <(cd "$d" && OPENBLAS_NUM_THREADS=$threads bench_timed "$d/gemma.out" \
      "$gemma" -bfile one -k K.txt -c cov.txt -lmm 1 -o g)
    vg=$(sed -n 's/^## vg estimate in the null model = //p' "$d/output/g.log.txt")
    ve=$(sed -n 's/^## ve estimate in the null model = //p' "$d/output/g.log.txt")
    rm -f "$d/K.txt"
  fi

  for method in ${methods//,/ }; do
    for precision in float32 float64; do
      read -r q_wall q_mib < <(OPENBLAS_NUM_THREADS=$threads bench_timed "$d/q.out" "$quennix" --reml \
        --var-method "$method" --kin-file "$d/G" --phefile "$d/sim.phenotypes.txt" --phe-pos 2 --qcovar-pos 4 \
        --compute-precision "$precision" --threads "$threads" --out "$d/R")
      read -r qa qe qh < <(quennix_estimates "$d/R.variance_components.txt")
      iter=$(iterations "$d/q.out")
      per=$(awk -v w="$q_wall" -v i="$iter" 'BEGIN { printf "%.2f", (i > 0 ? w / i : 0) }')
      diff=NA speed=NA
      if [ "$vg" != NA ]; then
        diff=$(awk -v a="$qa" -v e="$qe" -v g="$vg" -v r="$ve" 'BEGIN { x = (a - g) / g; y = (e - r) / r;
          x = x < 0 ? -x : x; y = y < 0 ? -y : y; printf "%.1e", (x > y ? x : y) }')
        speed=$(awk -v g="$g_wall" -v q="$q_wall" 'BEGIN { printf "%.1fx", g / q }')
      fi
      printf '%-6s %-9s %-8s %-9s %-7s %-5s %-8s %-10s %-10s %-8s %-9s %-7s %-10s %-10s %-9s %-8s\n' "$n" "$method" \
        "$precision" "$q_wall" "$q_mib" "$iter" "$per" "$qa" "$qe" "$qh" "$g_wall" "$g_mib" "$vg" "$ve" "$diff" "$speed"
    done
  done
  rm -rf "$d"
done
echo
echo "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
