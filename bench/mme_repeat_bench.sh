#!/usr/bin/env bash
# Sparse repeated-records and maternal-environment benchmark: `quennix --reml
# --MME --repeatability` and `--MME --maternal-env` on a simulated pedigree
# (the A-inverse by the program's own pedigree route, not timed). Prints per
# run the wall time, peak memory, iterations, seconds per iteration (wall over
# the iterations, loading and final step included) and the estimates.
#
#   repeatability: every other animal keeps its 1-5 records (half the animals
#     recorded, about 3 records each); LDLT with Hutchinson traces on
#     $threads and on 1 thread, LDLT with exact traces from the selected
#     inverse, LDLT with --predict --reliability, then PCG on the large set;
#   maternal environment: one record per offspring of a subset of the dams
#     (and a third of the records without a known dam); the full route with
#     LDLT --predict --reliability, and the observed-only sub-route with
#     --pedigree on a few thousand records of a larger pedigree beside the
#     A22 of the inverse alone.
#
# Usage: bench/mme_repeat_bench.sh [threads] [animals] [large animals] [observed pedigree] [observed records]
#   defaults: 8 threads, 100000 animals, 1000000 large animals (PCG), 200000 and 5000.
#   A large size of 0 skips the PCG runs. The PCG run solves its Hutchinson
#   probes in blocks of at most 2 GiB of work memory (8 probes a block at
#   1,000,000 animals): it peaked near 2.5 GB there in its first iteration.
#   With BENCH_DATA set the simulated data are kept in that folder and reused.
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
obs_animals=${4:-200000}
obs_records=${5:-5000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
data=${BENCH_DATA:-$work}
mkdir -p "$data"

echo "Sparse repeated-records / maternal-environment MME benchmark, $threads threads"
echo "Machine: $(nproc) cores; load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"

# simulate <animals>: $data/p<animals>.{pedigree,repeated,maternal}.txt and the inverse.
simulate_population() {
  local p="$data/p$1"
  bench_mme_population "$data" "p$1" "$1"
  # Every other animal's repeated records (ID A<number>).
  [ -s "$p.rep_half.txt" ] || awk -F'\t' 'NR == 1 || (substr($1, 2) + 0) % 2 == 0' "$p.repeated.txt" >"$p.rep_half.txt"
  # The offspring of three dams in five, and a third of those without a known dam.
  [ -s "$p.wean.txt" ] || awk -F'\t' 'NR == 1 { print; next }
      $5 == "0" { if (n0++ % 3 == 0) print; next } (substr($5, 2) + 0) % 5 < 3' "$p.maternal.txt" >"$p.wean.txt"
}

printf '\n%-40s %8s %7s %5s %8s %-28s\n' run wall_s MiB iter s/iter "estimates (sa2 second se2)"
# run <name> <second effect row> <quennix arguments ...>
run() {
  local name=$1 second=$2
  shift 2
  local out="$work/$name" g p e it wall mib
  read -r wall mib < <(bench_timed "$out.console" "$quennix" --reml --MME --out "$out" "$@")
  read -r g p e it < <(bench_two_effect_estimates "$out.variance_components.txt" "$second" 2>/dev/null ||
    echo NA NA NA NA)
  local per=NA
  [ "$it" != NA ] && per=$(awk -v w="$wall" -v i="$it" 'BEGIN { printf "%.1f", w / i }')
  printf '%-40s %8s %7s %5s %8s %s %s %s\n' "$name" "$wall" "$mib" "$it" "$per" "$g" "$p" "$e"
}

simulate_population "$animals"
p="$data/p$animals"
echo "repeatability: $animals animals, $(( $(cut -f1 "$p.rep_half.txt" | sort -u | wc -l) - 1 )) recorded," \
  "$(( $(wc -l <"$p.rep_half.txt") - 1 )) records"
rep=(--repeatability --kin-file "$p" --phefile "$p.rep_half.txt" --phe-pos 2 --covar-pos 3 --qcovar-pos 4)
run "rep ldlt hutch" PermanentEnv "${rep[@]}" --mme-solver ldlt --threads "$threads"
run "rep ldlt hutch 1 thread" PermanentEnv "${rep[@]}" --mme-solver ldlt --threads 1
run "rep ldlt exact" PermanentEnv "${rep[@]}" --mme-solver ldlt --trace-mode exact --threads "$threads"
run "rep ldlt hutch --predict --reliability" PermanentEnv "${rep[@]}" --mme-solver ldlt --predict --reliability \
  --threads "$threads"

echo "maternal environment: $animals animals, $(( $(wc -l <"$p.wean.txt") - 1 )) offspring records," \
  "$(awk -F'\t' 'NR > 1 && $5 != "0" { print $5 }' "$p.wean.txt" | sort -u | wc -l) dams"
mat=(--maternal-env --dam-col 5 --kin-file "$p" --phefile "$p.wean.txt" --phe-pos 2 --covar-pos 3 --qcovar-pos 4)
run "mat full ldlt --predict --reliability" MaternalEnv "${mat[@]}" --mme-reml-mode full --mme-solver ldlt \
  --predict --reliability --threads "$threads"

if [ "$obs_animals" -gt 0 ]; then
  simulate_population "$obs_animals"
  o="$data/p$obs_animals"
  [ -s "$o.wean_obs.txt" ] || awk -F'\t' -v n="$obs_records" 'NR == 1 || (NR > 1 && NR % 7 == 0 && c++ < n)' \
    "$o.maternal.txt" >"$o.wean_obs.txt"
  echo "observed-only: $obs_animals animals, $(( $(wc -l <"$o.wean_obs.txt") - 1 )) records"
  obs=(--maternal-env --dam-col 5 --kin-file "$o" --phefile "$o.wean_obs.txt" --phe-pos 2 --covar-pos 3
       --qcovar-pos 4 --mme-reml-mode observed-only --threads "$threads")
  run "mat observed-only --pedigree" MaternalEnv "${obs[@]}" --pedigree "$o.pedigree.txt"
  run "mat observed-only (Ainv only)" MaternalEnv "${obs[@]}"
  for f in "$work"/mat\ observed-only*.console; do echo "   $(basename "$f" .console): $(grep -h "Observed A22 ready" "$f")"; done
fi

if [ "$large" -gt 0 ]; then
  simulate_population "$large"
  l="$data/p$large"
  echo "large: $large animals, $(( $(wc -l <"$l.rep_half.txt") - 1 )) records (PCG)"
  big=(--repeatability --kin-file "$l" --phefile "$l.rep_half.txt" --phe-pos 2 --covar-pos 3 --qcovar-pos 4
       --mme-solver pcg --threads "$threads")
  run "rep pcg hutch --max-iter 3 --predict" PermanentEnv "${big[@]}" --max-iter 3 --predict
  grep -h "Loading\|Valid repeat records\|BLUP" "$work/rep pcg hutch --max-iter 3 --predict.console" | head -5 || true
fi
