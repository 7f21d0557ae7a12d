#!/usr/bin/env bash
# Units: every variance-component route on the example data with the trait
# multiplied by c (1e-6 ... 1e6) and, separately, shifted by 1e9, and with the
# relationship matrix scaled by 1e-3. REML is invariant to these: h2 must not
# move, variances move by c^2 (or, for a scaled kernel, its own variance by 1/1e-3).
# Prints, per route and scale, h2, the variances divided by c^2 and the
# convergence label of the result file (for --predict --h2, the breeding
# values divided by c).
# Usage: [QUENNIX=path/to/quennix] bench/units_bench.sh [threads]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/deps.sh"
source "$root/bench/bench_args.sh"
threads=${1:-1}
# QUENNIX names a binary already built; otherwise the bench build is made.
quennix=${QUENNIX:-}
if [ -z "$quennix" ]; then
  build="$root/build-bench"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUENNIX_BUILD_TESTS=OFF -DQUENNIX_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" -j "$(quennix_jobs)" --target quennix >/dev/null
  quennix="$build/src/quennix"
fi
ex="$root/examples"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

bench_example_kinships "$quennix" "$ex"
"$quennix" --kinship --dom --bedfile qc --out K >/dev/null

# The relationship matrix of G.bin times 1e-3 (float32 values, same IDs).
python3 - <<'EOF'
import array
a = array.array('f'); a.frombytes(open('G.bin', 'rb').read())
open('Gs.bin', 'wb').write(array.array('f', [v * 1e-3 for v in a]).tobytes())
EOF
cp G.id Gs.id

# A phenotype file with the trait as c * y + shift.
phenotypes() {
  awk -v c="$1" -v s="$2" 'BEGIN { FS = OFS = "\t" } NR == 1 { print; next }
       { if ($2 != "NA") $2 = sprintf("%.17g", c * $2 + s); print }' "$ex/demo.phenotypes.txt" >"p_$3.txt"
}

# h2, genetic and residual variance divided by c^2, and the convergence label.
summary() {
  local file=$1 c=$2
  awk -v c="$c" '/^Convergence:/ { conv = $2 } /^Variance Components:/ { v = 1; next } v && NF == 0 { v = 0 }
       v && $1 == "Residual" { e = $2; next } v && NF >= 3 && $2 ~ /^[-0-9.eE+]+$/ { g += $2 }
       END { if (e == "") { print "failed"; exit }
             printf "h2 %-10.6f g/c2 %-12.6g e/c2 %-12.6g %s\n", g / (g + e), g / (c * c), e / (c * c), conv }' "$file"
}

run() {
  local name=$1 tag=$2 c=$3
  shift 3
  local status=0
  "$quennix" "$@" --threads "$threads" --out "o_$tag" >"o_$tag.console" 2>&1 || status=$?
  local result
  result=$(ls o_"$tag".*variance_components.txt o_"$tag".multi_component.txt o_"$tag".ebv.txt 2>/dev/null | head -1 ||
    true)
  if [ "$status" -ne 0 ] || [ -z "$result" ]; then
    printf '%-22s %-10s status %s: %s\n' "$name" "$tag" "$status" "$(grep -m1 -E 'Error|❎' "o_$tag.console" || true)"
  elif [ "${result%.ebv.txt}" != "$result" ]; then
    # Breeding values at the given h2: they move by c.
    printf '%-22s %-10s %s\n' "$name" "$tag" "$(awk -v c="$c" 'NR > 1 { s += ($2 < 0 ? -$2 : $2) / c; m++ }
      NR == 2 { f = $2 / c } END { printf "EBV[1]/c %-12.6g mean|EBV|/c %-12.6g\n", f, s / m }' "$result")"
  else
    printf '%-22s %-10s %s\n' "$name" "$tag" "$(summary "$result" "$c")"
  fi
  rm -f o_"$tag".*
}

common=(--phe-pos 2 --covar-pos 3 --qcovar-pos 4)
routes=(direct cholesky eigen lowrank pcg_slq predict-h2 he sparse-ldlt sparse-pcg observed-only multi-exact-ai multi-pcg-slq
  multi-lowrank)
route_args() {
  local route=$1 phe=$2 kin=$3
  case $route in
    he) echo --reml --he --kin-file "$kin" --phefile "$phe" ;;
    predict-h2) echo --predict --h2 0.3 --kin-file "$kin" --phefile "$phe" ;;
    sparse-ldlt) echo --reml --MME --kin-file A --mme-reml-mode full --mme-solver ldlt --phefile "$phe" ;;
    sparse-pcg) echo --reml --MME --kin-file A --mme-reml-mode full --mme-solver pcg --phefile "$phe" ;;
    observed-only) echo --reml --MME --kin-file A --mme-reml-mode observed-only --phefile "$phe" ;;
    multi-*) echo --reml --multi-kins K.A,K.D --component-names A,D --multi-var-method "${route#multi-}" \
      --phefile "$phe" ;;
    *) echo --reml --var-method "$route" --kin-file "$kin" --phefile "$phe" ;;
  esac
}

echo "Units benchmark on the example data ($threads threads)"
scales=("1 0" "1e-6 0" "1e-3 0" "1e3 0" "1e6 0" "1 1e9")
for s in "${scales[@]}"; do
  read -r c shift_by <<<"$s"
  phenotypes "$c" "$shift_by" "${c}_${shift_by}"
done
for route in "${routes[@]}"; do
  for s in "${scales[@]}"; do
    read -r c shift_by <<<"$s"
    tag="x${c}+${shift_by}"
    # shellcheck disable=SC2046
    run "$route" "$tag" "$c" $(route_args "$route" "p_${c}_${shift_by}.txt" G) "${common[@]}"
  done
  case $route in
    sparse-* | observed-only | multi-* | predict-h2) ;;
    *) # shellcheck disable=SC2046
       run "$route" "G*1e-3" 1 $(route_args "$route" p_1_0.txt Gs) "${common[@]}" ;;
  esac
  echo
done
