#!/usr/bin/env bash
# Sparse correlated maternal-genetic benchmark: `quennix --reml --MME
# --maternal-genetic` on a simulated pedigree whose generations are bred by
# half of their females (about 4 offspring a dam), the A-inverse by the
# program's own pedigree route (not timed). Records: one per animal of the
# last six of ten generations (60% of the animals; the simulator's
# maternal-environment trait, which serves the timing), with its dam.
# Prints per run the wall time, peak memory, iterations, seconds per
# iteration (wall over the iterations, loading, the five start evaluations and
# the final step included) and the estimates.
#
#   LDLT: Hutchinson traces, the fit alone and with --predict --reliability;
#   PCG on the large set: --max-iter 3 (the fewest the driver runs) with
#     --predict; the BLUP's time is the run's minus the same run without it.
# Then bench/mme_maternal_genetic_iteration (built here unless the BENCH_BUILD
# folder lacks it: configure it with -DQUENNIX_BUILD_BENCH=ON) on each set (LDLT on the first, PCG on
# the large one): one iteration timed in its parts (evaluation, score and AI,
# trial), the start grid and the BLUP apart.
#
# Usage: bench/mme_maternal_genetic_bench.sh [threads] [animals] [large animals]
#   defaults: 8 threads, 100000 animals (60,000 records, about 15,000 dams) and
#   1000000 large animals; a large size of 0 skips the PCG runs. With
#   BENCH_DATA set the simulated data are kept in that folder and reused.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/deps.sh"
quennix_install_deps time || true
source "$root/bench/bench_args.sh"
bench_quennix_programs "$root"
[ -x /usr/bin/time ] || { echo "GNU time (/usr/bin/time) is needed" >&2; exit 1; }

threads=${1:-8}
animals=${2:-100000}
large=${3:-1000000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
data=${BENCH_DATA:-$work}
mkdir -p "$data"

echo "Sparse maternal-genetic MME benchmark, $threads threads"
echo "Machine: $(nproc) cores; load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"

# population <animals>: $data/mg<animals> and its records $data/mg<animals>.wean.txt.
population() {
  local p="$data/mg$1"
  bench_mme_population "$data" "mg$1" "$1" --dam-fraction 0.5
  [ -s "$p.wean.txt" ] || awk -F'\t' -v first="$(( $1 * 4 / 10 ))" 'NR == 1 || (substr($1, 2) + 0) > first' \
    "$p.maternal.txt" >"$p.wean.txt"
  echo "$1 animals: $(( $(wc -l <"$p.wean.txt") - 1 )) offspring records," \
    "$(awk -F'\t' 'NR > 1 && $5 != "0" { print $5 }' "$p.wean.txt" | sort -u | wc -l) dams"
}

printf '\n%-44s %8s %7s %5s %8s %s\n' run wall_s MiB iter s/iter "estimates (sa2 sm2 sam se2)"
# run <name> <quennix arguments ...>
run() {
  local name=$1
  shift
  local out="$work/$name" wall mib est it per=NA
  read -r wall mib < <(bench_timed "$out.console" "$quennix" --reml --MME --maternal-genetic --dam-col 5 \
    --phe-pos 2 --covar-pos 3 --qcovar-pos 4 --threads "$threads" --out "$out" "$@")
  read -r est it < <(awk '/^Variance Components:/ { v = 1; next } v && NF == 0 { v = 0 }
       v && $1 == "Genetic" { a = $2 } v && $1 == "MaternalGenetic" { m = $2 } v && $1 == "DirectMaternalCov" { c = $2 }
       v && $1 == "Residual" { e = $2 } /^Iterations:/ { it = $2 }
       END { printf "%s,%s,%s,%s %s\n", a, m, c, e, (it == "" ? "NA" : it) }' "$out.variance_components.txt" 2>/dev/null ||
    echo "NA NA")
  [ "$it" != NA ] && per=$(awk -v w="$wall" -v i="$it" 'BEGIN { printf "%.1f", w / i }')
  printf '%-44s %8s %7s %5s %8s %s\n' "$name" "$wall" "$mib" "$it" "$per" "$est"
}

population "$animals"
p="$data/mg$animals"
mg=(--kin-file "$p" --phefile "$p.wean.txt")
run "ldlt hutch" "${mg[@]}" --mme-solver ldlt
run "ldlt hutch --max-iter 3" "${mg[@]}" --mme-solver ldlt --max-iter 3
run "ldlt hutch --predict --reliability" "${mg[@]}" --mme-solver ldlt --predict --reliability
iteration="$build/bench/mme_maternal_genetic_iteration"
[ -x "$iteration" ] || [ -n "${BENCH_BUILD:-}" ] ||
  cmake --build "$build" -j "$(quennix_jobs)" --target mme_maternal_genetic_iteration >/dev/null
# iteration <data prefix> <ldlt|pcg>: the program's figures, then its wall time and peak memory.
iteration() {
  [ -x "$iteration" ] || return 0
  echo
  /usr/bin/time -f "wall %e s, peak %M KiB" "$iteration" "$1" "$1.wean.txt" 2 5 3 4 "$2" hutch "$threads"
}
iteration "$p" ldlt

if [ "$large" -gt 0 ]; then
  population "$large"
  l="$data/mg$large"
  big=(--kin-file "$l" --phefile "$l.wean.txt" --mme-solver pcg --max-iter 3)
  run "pcg hutch --max-iter 3" "${big[@]}"
  run "pcg hutch --max-iter 3 --predict" "${big[@]}" --predict
  iteration "$l" pcg
fi
