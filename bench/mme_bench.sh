#!/usr/bin/env bash
# Sparse MME benchmark: stage times of the single-trait REML and the BLUP solve
# (bench/mme_bench.cpp) on simulated pedigrees with half the animals recorded,
# one factor (herd) and one covariate (age), with the peak memory of each run.
# Each size is simulated once and its A-inverse written by the program's own
# pedigree route.
#
# Usage: bench/mme_bench.sh ["animals:backend[,backend][:reml|blup]" ...]
#   Defaults: 100000:ldlt,pcg 1000000:pcg:blup
#   Threads: $QUENNIX_BENCH_THREADS, one count or several ("1 8"), default 1.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/deps.sh"
source "$root/bench/bench_args.sh"
quennix_install_deps time || true
build="$root/build-bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUENNIX_BUILD_TESTS=OFF -DQUENNIX_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(quennix_jobs)" --target quennix quennix-simulate mme_bench >/dev/null
[ -x /usr/bin/time ] || { echo "GNU time (/usr/bin/time) is needed" >&2; exit 1; }

sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(100000:ldlt,pcg 1000000:pcg:blup)
data="$build/mme-data"
mkdir -p "$data"
quennix="$build/src/quennix"
bench="$build/bench/mme_bench"
simulate=$(find "$build/tools" -name quennix-simulate -type f | head -n 1)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
thread_counts=${QUENNIX_BENCH_THREADS:-1}

echo "load: $(uptime)"
for size in "${sizes[@]}"; do
    IFS=: read -r animals backends stages <<<"$size"
    stages=${stages:-reml blup}
    prefix="$data/sim_$animals"
    if [ ! -s "$prefix.inv.bin" ]; then
        "$simulate" --out "$prefix" --animals "$animals" --generations 10 --markers 20 --chromosomes 1 --qtl 5 \
            --genotyped 0.0001 --pheno-missing 0.5 >/dev/null
        "$quennix" --kinship --pedigree "$prefix.pedigree.txt" --Ainv --out "$prefix" >/dev/null 2>&1
    fi
    for solver in ${backends//,/ }; do
        for threads in $thread_counts; do
            for what in $stages; do
                run="$data/run_${animals}_${solver}_${what}_t${threads}.out"
                # The machine is shared: the load goes beside each figure.
                echo "  load before: $(uptime)"
                read -r wall peak < <(bench_timed "$run" "$bench" "$prefix" "$prefix.phenotypes.txt" "$solver" \
                    "$threads" "$what")
                grep -E "^(animals|one REML|BLUP solve|score|REML eval|trial|Ainv solver|A-inverse)" "$run" | sed 's/^/  /'
                printf "  => %s animals, %s, %s, %s threads: wall %.1f s, peak %d MiB\n" "$animals" "$solver" "$what" \
                    "$threads" "$wall" "$peak"
            done
        done
    done
done
