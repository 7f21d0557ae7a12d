#!/usr/bin/env bash
# Pedigree relationship benchmark: `quennix --kinship --pedigree` for the sparse
# A-inverse (--Ainv) on simulated pedigrees of growing size and depth, and for the
# dense A on the smallest. Prints wall time and peak memory of each run. The
# A-inverse is one pass over the pedigree after reading and ordering it, so its
# time should grow linearly with the number of animals. The dense A needs n^2
# single-precision values.
#
# Usage: bench/pedigree_bench.sh ["animals:generations" ...]
#   Defaults: 20000:10 100000:10 100000:20 1000000:10.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/deps.sh"
source "$root/bench/bench_args.sh"
quennix_install_deps time || true
build="$root/build-bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUENNIX_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(quennix_jobs)" --target quennix quennix-simulate >/dev/null
[ -x /usr/bin/time ] || { echo "GNU time (/usr/bin/time) is needed" >&2; exit 1; }

sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(20000:10 100000:10 100000:20 1000000:10)
data="$build/pedigree-data"
mkdir -p "$data"
quennix="$build/src/quennix"
simulate=$(find "$build/tools" -name quennix-simulate -type f | head -n 1)

work="$data"
run() {  # label, then the quennix arguments; prints "label  seconds  MiB"
    local label=$1
    shift
    local wall peak
    read -r wall peak < <(bench_timed "$data/run.out" "$quennix" "$@")
    printf "%-40s %9.2f s %9d MiB\n" "$label" "$wall" "$peak"
}

printf "%-40s %11s %13s\n" "run" "wall" "peak memory"
first=1
for size in "${sizes[@]}"; do
    animals=${size%%:*}
    generations=${size##*:}
    prefix="$data/ped_${animals}_${generations}"
    [ -s "$prefix.pedigree.txt" ] ||
        "$simulate" --out "$prefix" --animals "$animals" --generations "$generations" --markers 20 \
            --chromosomes 1 --qtl 5 --genotyped 0.001 >/dev/null
    run "Ainv ${animals} x ${generations} gen" --kinship --pedigree "$prefix.pedigree.txt" --Ainv \
        --out "$data/ainv"
    if [ "$first" = 1 ]; then
        run "A ${animals} x ${generations} gen" --kinship --pedigree "$prefix.pedigree.txt" --out "$data/A"
        first=0
    fi
done
