#!/usr/bin/env bash
# Sparse two-trait MME benchmark: `quennix --two-traits --reml --MME` on a
# pedigree of quennix-simulate (10 generations, a tenth of the males used as
# sires, 5% of parents unknown) where 60% of the animals carry trait 1 and 30%
# trait 2 (20% both), each trait with the herd as its one factor (trait 1's age
# effect taken out of its records); h2 0.3 and 0.4, residual correlation 0.3.
# The pedigree, its inverse (`quennix --kinship --Ainv`) and the records are
# made once per size (not timed). Per size and backend it times whole runs
# (reading, start evaluation and results included): two Hutchinson iterations
# and two exact iterations (iterations 2 and 3, the fewest a run makes), the
# full Hutchinson fit, and that fit with --predict --reliability; the iteration
# count is printed beside each. bench/bivar_mme_iteration times one iteration
# in its parts (for sizes whose whole fit would take too long).
#
# PEDIGREE=window instead draws each animal's parents among the 10% of the
# animals born just before it, with no sire used more than a dam: a pedigree
# whose sparse factor fills as the square of its size (about 10 GiB of factor
# for the two-trait C at 100,000 animals against 0.7 GiB on the simulated one;
# bench/bivar_factor_orderings prints the sizes).
# Usage: bench/bivar_mme_bench.sh [threads] [animals ...]
#   threads default to 8; animals default to 20000 100000. BACKENDS="ldlt pcg"
#   chooses the solvers (default ldlt). With BENCH_DATA set the data are kept
#   in that folder and reused.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/deps.sh"
quennix_install_deps
source "$root/bench/bench_args.sh"
bench_quennix_programs "$root"

threads=${1:-8}
shift $(( $# < 1 ? $# : 1 ))
sizes=("$@")
[ ${#sizes[@]} -eq 0 ] && sizes=(20000 100000)
backends=(${BACKENDS:-ldlt})

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
data=${BENCH_DATA:-$work}

echo "Sparse two-trait MME benchmark, $threads threads"
echo "Machine: $(nproc) cores, $(awk -F: '/model name/ { print $2; exit }' /proc/cpuinfo | sed 's/^ *//'); load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "Pedigree: ${PEDIGREE:-simulated}; true h2 0.3 and 0.4"
printf '\n%-8s %-6s %-22s %-4s %-8s %-7s %-5s %-9s %-9s %-9s %-6s\n' animals solver job thr wall_s MiB iter h2_1 h2_2 rG load1
for animals in "${sizes[@]}"; do
  d="$data/b$animals"
  mkdir -p "$d"
  if [ ! -f "$d/A.inv.bin" ] && [ "${PEDIGREE:-simulated}" = window ]; then
    awk -v n="$animals" -v seed="$animals" '
      function gauss() { return sqrt(-2 * log(1 - rand())) * cos(6.283185307179586 * rand()) }
      BEGIN {
        srand(seed)
        print "animal\tsire\tdam" > "'"$d"'/ped.txt"
        print "ID\ttrait1\ttrait2\therd" > "'"$d"'/phe.txt"
        founders = int(n / 20); w = 2 * founders
        for (i = 1; i <= n; i++) {
          z1 = gauss(); z2 = 0.5 * z1 + 0.8660254 * gauss()
          s = 0; m = 0
          if (i > founders) { s = i - 1 - int(rand() * w); m = i - 1 - int(rand() * w); if (m == s || s < 1) m = 0; if (s < 1) s = 0 }
          ms = (s && m) ? 0.5 : (s || m) ? 0.75 : 1
          a1[i] = 0.5 * (s ? a1[s] : 0) + 0.5 * (m ? a1[m] : 0) + sqrt(ms * 0.3) * z1
          a2[i] = 0.5 * (s ? a2[s] : 0) + 0.5 * (m ? a2[m] : 0) + sqrt(ms * 0.4) * z2
          print "a" i "\t" (s ? "a" s : "0") "\t" (m ? "a" m : "0") > "'"$d"'/ped.txt"
          u = rand()
          if (u >= 0.7) continue
          e1 = gauss(); e2 = 0.3 * e1 + 0.9539392 * gauss()
          h = int(rand() * 20)
          t1 = (u < 0.6) ? sprintf("%.5f", 10 + 0.1 * h + a1[i] + sqrt(0.7) * e1) : "NA"
          t2 = (u < 0.2 || u >= 0.6) ? sprintf("%.5f", 5 + 0.2 * (h % 10) + a2[i] + sqrt(0.6) * e2) : "NA"
          print "a" i "\t" t1 "\t" t2 "\tH" h > "'"$d"'/phe.txt"
        }
      }'
    "$quennix" --kinship --pedigree "$d/ped.txt" --Ainv --out "$d/A" >/dev/null 2>&1
  elif [ ! -f "$d/A.inv.bin" ]; then
    "$simulate" --out "$d/sim" --animals "$animals" --generations 10 --markers 20 --chromosomes 1 --qtl 5 \
      --genotyped "$(awk -v n="$animals" 'BEGIN { printf "%.9f", 10 / n }')" --h2 0.3 --trait2-h2 0.4 --rg 0.5 --re 0.3 --herds $(( animals / 5000 > 20 ? animals / 5000 : 20 )) \
      --seed 7 >/dev/null
    coef=$(awk -F'\t' '$1 == "# age_coefficient" { print $2 }' "$d/sim.truth.txt")
    awk -F'\t' -v OFS='\t' -v seed="$animals" -v coef="$coef" 'BEGIN { srand(seed) }
      NR == 1 { print "ID", "trait1", "trait2", "herd"; next }
      { u = rand(); if (u >= 0.7) next
        t1 = (u < 0.6) ? sprintf("%.6f", $2 - coef * $5) : "NA"
        t2 = (u < 0.2 || u >= 0.6) ? $3 : "NA"
        print $1, t1, t2, $4 }' "$d/sim.two_traits.txt" >"$d/phe.txt"
    "$quennix" --kinship --pedigree "$d/sim.pedigree.txt" --Ainv --out "$d/A" >/dev/null 2>&1
  fi
  for solver in "${backends[@]}"; do
    for job in "hutch 2 iterations" "exact 2 iterations" "hutch fit" "hutch fit+predict+rel"; do
      extra=(--mme-solver "$solver")
      case "$job" in
        "hutch 2 iterations") extra+=(--max-iter 3) ;;
        "exact 2 iterations") extra+=(--max-iter 3 --trace-mode exact) ;;
        "hutch fit") ;;
        "hutch fit+predict+rel") extra+=(--predict --reliability) ;;
      esac
      load=$(cut -d' ' -f1 /proc/loadavg)
      read -r wall mib < <(OPENBLAS_NUM_THREADS=$threads OMP_NUM_THREADS=$threads bench_timed "$d/q.out" "$quennix" \
        --two-traits --reml --MME --kin-file "$d/A" --phefile "$d/phe.txt" --phe-pos1 2 --phe-pos2 3 \
        --covar-pos1 4 --covar-pos2 4 --threads "$threads" "${extra[@]}" --out "$d/R")
      f="$d/R.bivar_results.txt"
      it=$(awk -F': ' '/^Iterations:/ { print $2; exit }' "$f")
      h1=$(awk -F'\t' '/^h2_trait1/ { print $2; exit }' "$f")
      h2=$(awk -F'\t' '/^h2_trait2/ { print $2; exit }' "$f")
      rg=$(awk -F'\t' '/^rG\t/ { print $2; exit }' "$f")
      printf '%-8s %-6s %-22s %-4s %-8s %-7s %-5s %-9s %-9s %-9s %-6s\n' "$animals" "$solver" "$job" "$threads" \
        "$wall" "$mib" "$it" "$h1" "$h2" "$rg" "$load"
    done
  done
done
