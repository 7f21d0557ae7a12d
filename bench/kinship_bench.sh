#!/usr/bin/env bash
# Genomic kinship benchmark: `quennix --kinship` beside `plink2 --make-rel square
# bin4` on the same PLINK file set with the same thread counts. Prints wall time and
# peak memory of both, the GFLOP/s of the kernel accumulation (from the run's
# "Time breakdown" line) against the machine's measured SGEMM rate at that thread
# count, and the peak memory against the n x n float kernel.
# Usage: bench/kinship_bench.sh [plink-prefix] [threads ...]
#   Without a prefix the 10,000 x 50,000 set of bench/make_bench_data.sh is made
#   (once) under build-bench/data. Threads default to 1 and all cores.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/deps.sh"
quennix_install_deps
build="$root/build-bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUENNIX_BUILD_TESTS=OFF -DQUENNIX_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(quennix_jobs)" --target quennix sgemm_rate >/dev/null

source "$root/bench/bench_args.sh"
bench_plink_args "$build" "$@"

n=$(grep -c . "$prefix.fam")
m=$(grep -c . "$prefix.bim")
plink2=$(command -v plink2 || true)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT


echo "Kinship benchmark: $n samples x $m markers ($prefix)"
echo "Machine: $(nproc) cores, $(awk -F: '/model name/ { print $2; exit }' /proc/cpuinfo | sed 's/^ *//'); load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
kernel_mib=$(awk -v n="$n" 'BEGIN { printf "%.0f", n * n * 4 / 1048576 }')
echo "n x n float kernel: $kernel_mib MiB"
printf '\n%-8s %-12s %-10s %-8s %-10s %-10s %-10s %-12s %-10s %-8s\n' threads quennix_s peak_MiB peak/K accum_GF sgemm_GF accum% plink2_s plink2_MiB speed-up
for t in "${threads[@]}"; do
  read -r q_wall q_mib < <(bench_timed "$work/q$t.out" "$build/src/quennix" --kinship --bedfile "$prefix" --threads "$t" --out "$work/q$t")
  blas=$(sed -n 's/^Time breakdown: .* blas=\([0-9.e+-]*\).*/\1/p' "$work/q$t.log")
  routine=$(sed -n 's/^BLAS accumulation: \([a-z]*\).*/\1/p' "$work/q$t.log")
  # ssyrk does the useful half: n(n+1)m flops; sgemm forms the full matrix, 2 n^2 m.
  accum=$(awk -v n="$n" -v m="$m" -v s="$blas" -v r="$routine" \
    'BEGIN { f = (r == "ssyrk") ? n * (n + 1) * m : 2 * n * n * m; printf "%.1f", f / s / 1e9 }')
  sgemm=$("$build/bench/sgemm_rate" "$t" | awk '{ print $2 }')
  share=$(awk -v a="$accum" -v s="$sgemm" 'BEGIN { printf "%.0f", 100 * a / s }')
  ratio=$(awk -v p="$q_mib" -v k="$kernel_mib" 'BEGIN { printf "%.2f", p / k }')
  p_wall=NA p_mib=NA speed=NA
  if [ -n "$plink2" ]; then
    read -r p_wall p_mib < <(bench_timed "$work/p$t.out" "$plink2" --bfile "$prefix" --make-rel square bin4 --threads "$t" --out "$work/p$t")
    speed=$(awk -v p="$p_wall" -v q="$q_wall" 'BEGIN { printf "%.1fx", p / q }')
  fi
  printf '%-8s %-12s %-10s %-8s %-10s %-10s %-10s %-12s %-10s %-8s\n' "$t" "$q_wall" "$q_mib" "$ratio" "$accum" "$sgemm" "$share" "$p_wall" "$p_mib" "$speed"
  rm -f "$work"/q"$t".bin "$work"/p"$t".rel.bin
done
echo
echo "accum%: accumulation GFLOP/s as a share of the measured SGEMM rate at the same thread count."
echo "Load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
