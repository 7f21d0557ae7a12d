#!/usr/bin/env bash
# Pedigree relationship benchmark: `quennix --kinship --pedigree` for the sparse
# A-inverse (--Ainv) on simulated pedigrees of growing size and depth, and for the
# dense A on the smallest, per thread count. Prints wall time, peak memory and
# the peak per animal of each run, and whether the inverse has the same bytes as
# with the first thread count. The A-inverse is one pass over the pedigree after
# reading and ordering it, so its time and memory should grow linearly with the
# number of animals. The dense A needs n^2 single-precision values.
#
# Usage: bench/pedigree_bench.sh ["animals:generations" ...] [-- threads ...]
#   Defaults: 20000:10 100000:10 100000:20 1000000:10; threads 1 and all cores.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/deps.sh"
source "$root/bench/bench_args.sh"
quennix_install_deps time || true
build="$root/build-bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUENNIX_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(quennix_jobs)" --target quennix quennix-simulate >/dev/null
[ -x /usr/bin/time ] || { echo "GNU time (/usr/bin/time) is needed" >&2; exit 1; }

sizes=()
threads=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do sizes+=("$1"); shift; done
[ $# -gt 0 ] && shift
threads=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(20000:10 100000:10 100000:20 1000000:10)
[ ${#threads[@]} -gt 0 ] || threads=(1 "$(nproc)")
data="$build/pedigree-data"
mkdir -p "$data"
quennix="$build/src/quennix"
simulate=$(find "$build/tools" -name quennix-simulate -type f | head -n 1)

work="$data"
run() {  # label, animals, then the quennix arguments; prints "label  seconds  MiB  bytes/animal  load"
    local label=$1 animals=$2
    shift 2
    local wall peak load
    load=$(cut -d' ' -f1 /proc/loadavg)
    read -r wall peak < <(bench_timed "$data/run.out" "$quennix" "$@")
    grep -q "All finished" "$data/run.out" || { echo "$label failed:" >&2; cat "$data/run.out" >&2; exit 1; }
    printf "%-34s %9.2f s %9d MiB %9.0f B %6s" "$label" "$wall" "$peak" \
        "$(awk -v p="$peak" -v n="$animals" 'BEGIN { print p * 1048576 / n }')" "$load"
}

echo "Machine: $(nproc) cores, $(awk -F: '/model name/ { print $2; exit }' /proc/cpuinfo | sed 's/^ *//'); load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-34s %11s %13s %11s %6s  %s\n" "run" "wall" "peak memory" "per animal" "load" "bytes vs first"
first=1
for size in "${sizes[@]}"; do
    animals=${size%%:*}
    generations=${size##*:}
    prefix="$data/ped_${animals}_${generations}"
    [ -s "$prefix.pedigree.txt" ] ||
        "$simulate" --out "$prefix" --animals "$animals" --generations "$generations" --markers 20 \
            --chromosomes 1 --qtl 5 --genotyped 0.001 >/dev/null
    reference=""
    for t in "${threads[@]}"; do
        run "Ainv ${animals} x ${generations} gen, ${t} thr" "$animals" --kinship --pedigree "$prefix.pedigree.txt" \
            --Ainv --threads "$t" --out "$data/ainv$t"
        if [ -z "$reference" ]; then
            reference=$t
            echo "  first"
        elif cmp -s "$data/ainv$reference.inv.bin" "$data/ainv$t.inv.bin"; then
            echo "  same"
        else
            echo "  DIFFERENT"
        fi
    done
    if [ "$first" = 1 ]; then
        for t in "${threads[@]}"; do
            run "A ${animals} x ${generations} gen, ${t} thr" "$animals" --kinship --pedigree "$prefix.pedigree.txt" \
                --threads "$t" --out "$data/A"
            echo
        done
        first=0
    fi
done
echo "Load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
