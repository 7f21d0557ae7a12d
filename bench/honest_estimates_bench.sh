#!/usr/bin/env bash
# How far each estimate is from the optimum it claims.
#  1. Each dense method (--var-method direct, cholesky, eigen, lowrank, pcg_slq)
#     on the example trait and on traits simulated on the example G with
#     h2 = 0, 0.3 and 1 (intercept only), against the REML optimum found by
#     brute force (bench/reml_grid_check: eigendecomposition, 2,001-point h2
#     grid, golden-section refinement): the variances, the label, and how far
#     the exact log-likelihood at the method's estimates is below the optimum.
#  2. The sparse route's default (LDLT, Hutchinson traces) and PCG with
#     finite-difference scores against the same route with exact traces, on
#     the example pedigree and a simulated one.
# Usage: [QUENNIX=... GRID=... SIMULATE=...] bench/honest_estimates_bench.sh [threads]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/deps.sh"
source "$root/bench/bench_args.sh"
threads=${1:-1}
quennix=${QUENNIX:-}
grid=${GRID:-}
simulate=${SIMULATE:-}
if [ -z "$quennix" ] || [ -z "$grid" ] || [ -z "$simulate" ]; then
  build="$root/build-bench"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUENNIX_BUILD_TESTS=OFF -DQUENNIX_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" -j "$(quennix_jobs)" --target quennix reml_grid_check quennix-simulate >/dev/null
  quennix="$build/src/quennix"
  grid="$build/bench/reml_grid_check"
  simulate=$(find "$build/tools" -name quennix-simulate -type f | head -n 1)
fi
ex="$root/examples"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

bench_example_kinships "$quennix" "$ex"
cp "$ex/demo.phenotypes.txt" example.txt
for h in 0 0.3 1; do "$grid" simulate G "$h" 20261218 "h2_$h.txt" 2>/dev/null; done

echo "Dense methods against the brute-force REML optimum ($threads threads)"
printf '%-10s %-9s %-11s %-11s %-9s %-22s %s\n' data method sigma_a2 sigma_e2 h2 label "logL below optimum"
for data in example h2_0 h2_0.3 h2_1; do
  read -r a e h l < <("$grid" optimum G "$data.txt" 2>/dev/null)
  printf '%-10s %-9s %-11.6g %-11.6g %-9.6f %-22s %s\n' "$data" optimum "$a" "$e" "$h" "(grid)" "0 (logL $l)"
  for method in direct cholesky eigen lowrank pcg_slq; do
    status=0
    "$quennix" --reml --var-method "$method" --kin-file G --phefile "$data.txt" --phe-pos 2 --threads "$threads" \
      --out o >o.console 2>&1 || status=$?
    if [ "$status" -ne 0 ]; then
      printf '%-10s %-9s status %s: %s\n' "$data" "$method" "$status" "$(grep -m1 'Error' o.console || true)"
      continue
    fi
    read -r sa se hh label < <(awk '/^Convergence:/ { sub(/^Convergence: /, ""); gsub(/ /, "_"); c = $0 }
      $1 == "Genetic" { a = $2 } $1 == "Residual" { e = $2 } $1 == "h2:" { h = $2 }
      END { print a, e, h, c }' o.variance_components.txt)
    at=$("$grid" at G "$data.txt" "$sa" "$se" 2>/dev/null)
    printf '%-10s %-9s %-11s %-11s %-9s %-22s %.2e\n' "$data" "$method" "$sa" "$se" "$hh" "$label" \
      "$(awk -v l="$l" -v a="$at" 'BEGIN { print l - a }')"
    rm -f o.*
  done
done

echo
echo "Sparse route: default (LDLT, Hutchinson traces) against exact traces"
"$simulate" --out sim --animals 3000 --generations 6 --markers 20 --chromosomes 1 --qtl 5 --genotyped 0.01 \
  --seed 7 >/dev/null
"$quennix" --kinship --pedigree sim.pedigree.txt --Ainv --out simA >/dev/null
printf '%-9s %-7s %-11s %-11s %-9s %-11s %-5s %s\n' data traces sigma_a2 sigma_e2 h2 logL iter label
for set in example sim; do
  if [ "$set" = example ]; then ainv=A phe=example.txt cols=(--covar-pos 3 --qcovar-pos 4); else
    ainv=simA phe=sim.phenotypes.txt cols=(--covar-pos 3 --qcovar-pos 4); fi
  # pcg-fdiff: PCG solves, finite-difference score (log|C| slope from tr(P)).
  for traces in hutch exact pcg-fdiff; do
    solver=(); mode=$traces
    if [ "$traces" = pcg-fdiff ]; then solver=(--mme-solver pcg); mode=fdiff; fi
    "$quennix" --reml --MME --kin-file "$ainv" --mme-reml-mode full --trace-mode "$mode" "${solver[@]}" \
      --phefile "$phe" --phe-pos 2 "${cols[@]}" --threads "$threads" --out s >s.console 2>&1 || true
    awk -v d="$set" -v t="$traces" '/^Convergence:/ { sub(/^Convergence: /, ""); c = $0 } /^Iterations:/ { i = $2 }
      /^Log-Likelihood:/ { l = $2 } $1 == "Genetic" { a = $2 } $1 == "Residual" { e = $2 } $1 == "h2:" { h = $2 }
      END { printf "%-9s %-7s %-11s %-11s %-9s %-11s %-5s %s\n", d, t, a, e, h, l, i, c }' s.variance_components.txt
    grep -m1 -i "monte-carlo" s.variance_components.txt || true
    rm -f s.*
  done
done
