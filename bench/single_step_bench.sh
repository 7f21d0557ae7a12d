#!/usr/bin/env bash
# Single-step benchmark: `quennix --kinship --pedigree --bedfile` (dense H) and
# the same with --Hinv (sparse H-inverse) on a simulated population. Prints wall
# time and peak memory per thread count, the peak against the n x n float matrix
# of all animals (H) and the m x m double matrix of the genotyped ones
# (H-inverse), and whether each output has the same bytes as with the first
# thread count.
# Usage: bench/single_step_bench.sh [animals[:genotyped-fraction]] [threads ...]
#   Animals default to 12,000 with half genotyped; MARKERS (default 20,000) sets
#   the markers. Above 50,000 animals only the H-inverse runs (the dense H needs
#   n^2 values). The set is made once under build-bench/data. Threads default to
#   1 and all cores. Example of the national scale: 1000000:0.02 8.
#   DATA=<prefix> runs on an existing set instead (<prefix>.pedigree.txt and the
#   PLINK files <prefix>.bed/.bim/.fam); the size argument is then ignored.
#   Each row ends with the load average at its start: other jobs on the machine
#   slow the runs down, so compare figures taken at similar load.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/deps.sh"
source "$root/bench/bench_args.sh"
quennix_install_deps time
build="$root/build-bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUENNIX_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(quennix_jobs)" --target quennix quennix-simulate >/dev/null

size_arg=${1:-12000}
[ $# -gt 0 ] && shift
animals=${size_arg%%:*}
fraction=0.5
[ "$size_arg" != "$animals" ] && fraction=${size_arg#*:}
markers=${MARKERS:-20000}
threads=("$@")
[ ${#threads[@]} -eq 0 ] && threads=(1 "$(nproc)")
prefix=${DATA:-"$build/data/single_step_${animals}_${fraction}_${markers}"}
if [ -n "${DATA:-}" ]; then
  for f in pedigree.txt bed bim fam; do
    [ -f "$prefix.$f" ] || { echo "Missing $prefix.$f" >&2; exit 1; }
  done
elif [ ! -f "$prefix.bed" ]; then
  mkdir -p "$build/data"
  generations=6
  [ "$animals" -gt 50000 ] && generations=10
  "$build/tools/simulate/quennix-simulate" --animals "$animals" --generations "$generations" --markers "$markers" \
    --chromosomes 22 --genotyped "$fraction" --seed 11 --out "$prefix" >/dev/null
fi
n=$(($(grep -c . "$prefix.pedigree.txt") - 1))
m=$(grep -c . "$prefix.fam")
dense=1
[ "$n" -gt 50000 ] && dense=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# "same" when two files have the same bytes, else the number of bytes that differ.
same_bytes() { if cmp -s "$1" "$2"; then echo same; else echo "$(cmp -l "$1" "$2" | wc -l)B-differ"; fi; }

h_mib=$(awk -v n="$n" 'BEGIN { printf "%.0f", n * n * 4 / 1048576 }')
g_mib=$(awk -v m="$m" 'BEGIN { printf "%.0f", m * m * 8 / 1048576 }')
echo "Single-step benchmark: $n animals, $m genotyped, $(grep -c . "$prefix.bim") markers ($prefix)"
echo "Machine: $(nproc) cores, $(awk -F: '/model name/ { print $2; exit }' /proc/cpuinfo | sed 's/^ *//'); load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "n x n float: $h_mib MiB; m x m double: $g_mib MiB"
printf '\n%-8s %-10s %-10s %-8s %-12s %-10s %-10s %-8s %-12s %s\n' threads H_s H_MiB peak/nn H_bytes Hinv_s Hinv_MiB peak/mm Hinv_bytes load
first=""
for t in "${threads[@]}"; do
  load=$(cut -d' ' -f1 /proc/loadavg)
  h_wall=- h_peak=- h_ratio=- h_same=-
  if [ "$dense" = 1 ]; then
    read -r h_wall h_peak < <(bench_timed "$work/h$t.out" "$build/src/quennix" --kinship --pedigree \
      "$prefix.pedigree.txt" --bedfile "$prefix" --kin-bin --threads "$t" --out "$work/h$t")
    grep -q "All finished" "$work/h$t.log" || { echo "H with $t threads failed:" >&2; cat "$work/h$t.out" >&2; exit 1; }
    h_ratio=$(awk -v p="$h_peak" -v k="$h_mib" 'BEGIN { printf "%.2f", p / k }')
    h_same=first
    [ -n "$first" ] && h_same=$(same_bytes "$work/h$first.bin" "$work/h$t.bin")
  fi
  read -r i_wall i_peak < <(bench_timed "$work/i$t.out" "$build/src/quennix" --kinship --pedigree \
    "$prefix.pedigree.txt" --bedfile "$prefix" --Hinv --threads "$t" --out "$work/i$t")
  grep -q "All finished" "$work/i$t.log" || { echo "H-inverse with $t threads failed:" >&2; cat "$work/i$t.out" >&2; exit 1; }
  i_same=first
  [ -n "$first" ] && i_same=$(same_bytes "$work/i$first.inv.bin" "$work/i$t.inv.bin")
  printf '%-8s %-10s %-10s %-8s %-12s %-10s %-10s %-8s %-12s %s\n' "$t" "$h_wall" "$h_peak" "$h_ratio" "$h_same" \
    "$i_wall" "$i_peak" "$(awk -v p="$i_peak" -v k="$g_mib" 'BEGIN { printf "%.2f", p / k }')" "$i_same" "$load"
  # Keep the first run's outputs for the byte comparison, drop the others.
  if [ -z "$first" ]; then first=$t; else rm -f "$work/h$t.bin" "$work/i$t.inv.bin"; fi
done
echo
echo "Load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
