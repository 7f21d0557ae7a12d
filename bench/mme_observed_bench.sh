#!/usr/bin/env bash
# The observed-only route of the single-trait sparse MME REML against the full
# route on a large pedigree with few records: wall time, peak memory and the
# estimates of each run. The pedigree is simulated once (animals, records and the
# A-inverse written by the program's own pedigree route).
#
# Usage: bench/mme_observed_bench.sh [animals] [records]     (default 200000 5000)
#   Threads: $QUENNIX_BENCH_THREADS or 1. Full-route backend: $QUENNIX_BENCH_FULL (default ldlt).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/deps.sh"
source "$root/bench/bench_args.sh"
quennix_install_deps time || true
build="$root/build-bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUENNIX_BUILD_TESTS=OFF -DQUENNIX_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(quennix_jobs)" --target quennix quennix-simulate >/dev/null
[ -x /usr/bin/time ] || { echo "GNU time (/usr/bin/time) is needed" >&2; exit 1; }

animals=${1:-200000}
records=${2:-5000}
threads=${QUENNIX_BENCH_THREADS:-1}
full_backend=${QUENNIX_BENCH_FULL:-ldlt}
data="$build/mme-data"
mkdir -p "$data"
quennix="$build/src/quennix"
simulate=$(find "$build/tools" -name quennix-simulate -type f | head -n 1)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

prefix="$data/obs_${animals}_${records}"
if [ ! -s "$prefix.inv.bin" ]; then
    missing=$(awk -v a="$animals" -v r="$records" 'BEGIN { printf "%.6f", 1 - r / a }')
    "$simulate" --out "$prefix" --animals "$animals" --generations 10 --markers 20 --chromosomes 1 --qtl 5 \
        --genotyped 0.0001 --pheno-missing "$missing" >/dev/null
    "$quennix" --kinship --pedigree "$prefix.pedigree.txt" --Ainv --out "$prefix" >/dev/null 2>&1
fi
echo "load: $(uptime)"
echo "pedigree: $animals animals; records: $(awk -F'\t' 'NR > 1 && $2 != "NA"' "$prefix.phenotypes.txt" | wc -l)"

run() {
    local name=$1
    shift
    local out="$work/$name"
    read -r wall peak < <(bench_timed "$out.console" "$quennix" --reml --MME --kin-file "$prefix" \
        --phefile "$prefix.phenotypes.txt" --phe-pos 2 --covar-pos 3 --qcovar-pos 4 --threads "$threads" \
        --out "$out" "$@")
    local g e
    g=$(awk '$1 == "Genetic" { print $2 }' "$out.variance_components.txt" 2>/dev/null || echo NA)
    e=$(awk '$1 == "Residual" { print $2 }' "$out.variance_components.txt" 2>/dev/null || echo NA)
    local method
    method=$(grep -m1 '^Method: ' "$out.variance_components.txt" 2>/dev/null | cut -c9- || true)
    printf "  %-34s wall %8.1f s  peak %6d MiB  Var(G) %-10s Var(E) %-10s %s\n" "$name" "$wall" "$peak" "$g" "$e" \
        "$method"
}

run observed-only_recovered --mme-reml-mode observed-only
run observed-only_pedigree --mme-reml-mode observed-only --pedigree "$prefix.pedigree.txt"
run observed-only_recovered+blup --mme-reml-mode observed-only --predict
run full_${full_backend} --mme-reml-mode full --mme-solver "$full_backend"
