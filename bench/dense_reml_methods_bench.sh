#!/usr/bin/env bash
# Dense single-trait REML benchmark: the five --var-method methods of quennix
# beside GEMMA's null-model REML (-lmm on a handful of SNPs, so its time is the
# eigendecomposition and the null model) on the same records and the same
# genomic kinship, at several sample sizes. Prints wall time, peak memory and
# the estimates of every method side by side.
# Usage: bench/dense_reml_methods_bench.sh [threads] [sizes ...]
#   threads defaults to all cores, sizes to 2000 5000 10000. The records are the
#   first n animals of the 10,000 x 50,000 set of bench/make_bench_data.sh (made
#   once under build-bench/data); the trait is fitted with an intercept only.
#   A method missing from the build shows as "n/a"; one that takes longer than
#   BENCH_TIMEOUT seconds (default 1800) as "timeout". BENCH_METHODS picks the
#   --var-method numbers to run (default "1 2 3 4 5"); BENCH_GEMMA=0 skips GEMMA.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/deps.sh"
quennix_install_deps gemma plink2
build="$root/build-bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUENNIX_BUILD_TESTS=OFF -DQUENNIX_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(quennix_jobs)" --target quennix kinship_to_text_matrix >/dev/null
source "$root/bench/bench_args.sh"

threads=${1:-$(nproc)}
[ $# -gt 0 ] && shift
sizes=("$@")
[ ${#sizes[@]} -eq 0 ] && sizes=(2000 5000 10000)
timeout_s=${BENCH_TIMEOUT:-1800}
data="$build/data/bench"
[ -f "$data.bed" ] || "$root/bench/make_bench_data.sh" "$build/data"
quennix="$build/src/quennix"
gemma=$(command -v gemma || true)
plink2=$(command -v plink2)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "Dense single-trait REML benchmark, $threads threads; records: first n animals of $data"
echo "Machine: $(nproc) cores, $(awk -F: '/model name/ { print $2; exit }' /proc/cpuinfo | sed 's/^ *//'); load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"

# "<wall s> <peak MiB>" of a command, or "timeout -" / "fail -".
timed() {
  local log=$1
  shift
  local status=0
  /usr/bin/time -f "%e %M" -o "$work/time" timeout "$timeout_s" "$@" >"$log" 2>&1 || status=$?
  if [ "$status" -eq 124 ]; then
    echo "timeout -"
  elif [ "$status" -ne 0 ]; then
    echo "fail -"
  else
    tail -n 1 "$work/time" | awk '{ printf "%s %.0f\n", $1, $2 / 1024 }'
  fi
}

# Genetic and residual variance and h2 from a result file.
estimates() {
  awk '$1 == "Genetic" { a = $2 } $1 == "Residual" { e = $2 } $1 == "h2:" { h = $2 }
       END { if (a == "") print "- - -"; else print a, e, h }' "$1"
}

printf '\n%-6s %-10s %-9s %-9s %-12s %-12s %-9s %-8s\n' n method wall_s peak_MiB sigma_a2 sigma_e2 h2 converged
for n in "${sizes[@]}"; do
  sub="$work/sub$n"
  head -n "$n" "$data.fam" | awk '{ print $1, $2 }' >"$work/keep$n"
  "$plink2" --bfile "$data" --keep "$work/keep$n" --make-bed --out "$sub" >/dev/null
  # Phenotypes of the kept animals (ID, trait), for quennix.
  awk 'FNR == NR { keep[$2] = 1; next } FNR == 1 || ($1 in keep)' "$work/keep$n" "$data.phenotypes.txt" |
    cut -f1,2 >"$work/pheno$n.txt"
  "$quennix" --kinship --bedfile "$sub" --threads "$threads" --out "$work/G$n" >/dev/null 2>&1

  for m in ${BENCH_METHODS:-1 2 3 4 5}; do
    name=(x direct cholesky eigen lowrank pcg-slq)
    read -r wall mib < <(timed "$work/q$n-$m.out" "$quennix" --reml --kin-file "$work/G$n" --phefile "$work/pheno$n.txt" \
      --phe-pos 2 --var-method "$m" --threads "$threads" --out "$work/R$n-$m")
    if grep -q "not available in this build" "$work/q$n-$m.out"; then
      wall="n/a" mib="-"
      est="- - -" conv="-"
    else
      est=$(estimates "$work/R$n-$m.variance_components.txt" 2>/dev/null || echo "- - -")
      conv=$(sed -n 's/^Convergence: //p' "$work/R$n-$m.variance_components.txt" 2>/dev/null | head -n 1)
    fi
    read -r a e h <<<"$est"
    printf '%-6s %-10s %-9s %-9s %-12s %-12s %-9s %-8s\n' "$n" "${name[$m]}" "$wall" "$mib" "$a" "$e" "$h" "${conv:--}"
  done

  if [ -n "$gemma" ] && [ "${BENCH_GEMMA:-1}" != 0 ]; then
    # The same records and kinship: phenotype in the .fam, the kinship as a
    # plain matrix in .fam order, five SNPs so the association is negligible.
    "$plink2" --bfile "$sub" --thin-count 5 --seed 1 --make-bed --out "$work/g$n" >/dev/null
    awk 'FNR == NR { if (FNR > 1) y[$1] = $2; next } { v = ($2 in y) ? y[$2] : "NA"; print $1, $2, $3, $4, $5, v }' \
      "$work/pheno$n.txt" "$sub.fam" >"$work/g$n.fam"
    "$build/bench/kinship_to_text_matrix" "$work/G$n" "$work/K$n.txt"
    read -r wall mib < <(cd "$work" && OPENBLAS_NUM_THREADS=$threads OMP_NUM_THREADS=$threads \
      timed "$work/gemma$n.out" "$gemma" -bfile "g$n" -k "K$n.txt" -lmm 1 -o "gemma$n")
    log="$work/output/gemma$n.log.txt"
    vg=$(sed -n 's/^## vg estimate in the null model = *//p' "$log" 2>/dev/null | head -n 1)
    ve=$(sed -n 's/^## ve estimate in the null model = *//p' "$log" 2>/dev/null | head -n 1)
    pve=$(sed -n 's/^## pve estimate in the null model = *//p' "$log" 2>/dev/null | head -n 1)
    printf '%-6s %-10s %-9s %-9s %-12s %-12s %-9s %-8s\n' "$n" gemma "$wall" "$mib" "${vg:--}" "${ve:--}" "${pve:--}" "-"
    rm -f "$work/K$n.txt"
  fi
  rm -f "$work/G$n".* "$sub".*
done
echo
echo "gemma: -lmm 1 on 5 SNPs with the same kinship (written as text, 9 digits, and read by gemma within its"
echo "time); its h2 column is its pve, which scales"
echo "vg by the mean diagonal of the kinship."
echo "Load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
