#!/usr/bin/env bash
# Single-step benchmark: `quennix --kinship --pedigree --bedfile` (dense H) and
# the same with --Hinv (sparse H-inverse) on a simulated population of which
# half is genotyped. Prints wall time and peak memory per thread count, with the
# peak against the n x n float matrix of all animals (H) and the m x m double
# matrix of the genotyped ones (H-inverse).
# Usage: bench/single_step_bench.sh [animals] [threads ...]
#   Animals default to 12,000 (20,000 markers); the set is made once under
#   build-bench/data. Threads default to 1 and all cores.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/deps.sh"
source "$root/bench/bench_args.sh"
quennix_install_deps
build="$root/build-bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUENNIX_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(quennix_jobs)" --target quennix quennix-simulate >/dev/null

animals=${1:-12000}
[ $# -gt 0 ] && shift
threads=("$@")
[ ${#threads[@]} -eq 0 ] && threads=(1 "$(nproc)")
prefix="$build/data/single_step_$animals"
if [ ! -f "$prefix.bed" ]; then
  mkdir -p "$build/data"
  "$build/tools/simulate/quennix-simulate" --animals "$animals" --generations 6 --markers 20000 --chromosomes 22 \
    --genotyped 0.5 --seed 11 --out "$prefix" >/dev/null
fi
n=$(($(grep -c . "$prefix.pedigree.txt") - 1))
m=$(grep -c . "$prefix.fam")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT


h_mib=$(awk -v n="$n" 'BEGIN { printf "%.0f", n * n * 4 / 1048576 }')
g_mib=$(awk -v m="$m" 'BEGIN { printf "%.0f", m * m * 8 / 1048576 }')
echo "Single-step benchmark: $n animals, $m genotyped, $(grep -c . "$prefix.bim") markers ($prefix)"
echo "Machine: $(nproc) cores, $(awk -F: '/model name/ { print $2; exit }' /proc/cpuinfo | sed 's/^ *//'); load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "n x n float: $h_mib MiB; m x m double: $g_mib MiB"
printf '\n%-8s %-10s %-10s %-8s %-10s %-10s %-8s\n' threads H_s H_MiB peak/nn Hinv_s Hinv_MiB peak/mm
for t in "${threads[@]}"; do
  read -r h_wall h_peak < <(bench_timed "$work/h$t.out" "$build/src/quennix" --kinship --pedigree "$prefix.pedigree.txt" \
    --bedfile "$prefix" --kin-bin --threads "$t" --out "$work/h$t")
  read -r i_wall i_peak < <(bench_timed "$work/i$t.out" "$build/src/quennix" --kinship --pedigree "$prefix.pedigree.txt" \
    --bedfile "$prefix" --Hinv --threads "$t" --out "$work/i$t")
  for f in h i; do
    grep -q "All finished" "$work/$f$t.log" || { echo "run $f with $t threads failed:" >&2; cat "$work/$f$t.out" >&2; exit 1; }
  done
  printf '%-8s %-10s %-10s %-8s %-10s %-10s %-8s\n' "$t" "$h_wall" "$h_peak" \
    "$(awk -v p="$h_peak" -v k="$h_mib" 'BEGIN { printf "%.2f", p / k }')" "$i_wall" "$i_peak" \
    "$(awk -v p="$i_peak" -v k="$g_mib" 'BEGIN { printf "%.2f", p / k }')"
  rm -f "$work"/h"$t".bin "$work"/i"$t".inv.bin
done
echo
echo "Load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
