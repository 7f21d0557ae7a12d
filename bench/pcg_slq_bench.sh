#!/usr/bin/env bash
# Dense single-trait REML benchmark: the default method (PCG-SLQ, float32
# kernel) at n = 5,000, 10,000 and 20,000 on 1 and all threads, wall time and
# peak memory against the n x n float kernel, beside the exact dense methods of
# this build (Cholesky, then Direct) where their n x n double matrices fit in
# the free memory. Data: the project's simulator (all animals genotyped at
# 20,000 SNPs, h2 0.3, herd factor and age covariate), its genomic kinship built
# once per size under build-bench/data.
# Usage: bench/pcg_slq_bench.sh [sizes] [threads ...]   e.g. bench/pcg_slq_bench.sh 5000,10000 1 8
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/deps.sh"
quennix_install_deps
build="$root/build-bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUENNIX_BUILD_TESTS=OFF -DQUENNIX_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(quennix_jobs)" --target quennix quennix-simulate pcg_slq_monte_carlo >/dev/null
source "$root/bench/bench_args.sh"

IFS=, read -r -a sizes <<<"${1:-5000,10000,20000}"
[ $# -gt 0 ] && shift
threads=("$@")
[ ${#threads[@]} -eq 0 ] && threads=(1 "$(nproc)")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
data="$build/data"
mkdir -p "$data"

# Simulated animals and their genomic kinship, made once per size.
make_data() {
  local n=$1 prefix="$data/pcgslq_$1"
  if [ ! -f "$prefix.G.bin" ]; then
    "$build/tools/simulate/quennix-simulate" --animals "$n" --generations 5 --markers 20000 --chromosomes 10 \
      --genotyped 1 --h2 0.3 --seed 17 --out "$prefix" >/dev/null
    "$build/src/quennix" --kinship --bedfile "$prefix" --threads "$(nproc)" --out "$prefix.G" >/dev/null 2>&1
  fi
  echo "$prefix"
}

# One REML run; prints "<wall s> <peak MiB> <h2> <iterations> <converged>", or NA
# fields when this build lacks the method.
run_reml() {
  local prefix=$1 t=$2
  shift 2
  local out="$work/r"
  local timing
  timing=$(bench_timed "$out.console" "$build/src/quennix" --reml --kin-file "$prefix.G" \
    --phefile "$prefix.phenotypes.txt" --phe-pos 2 --covar-pos 3 --qcovar-pos 4 --threads "$t" --out "$out" "$@" ||
    true)
  if grep -q "not available in this build" "$out.console"; then
    echo "NA NA NA NA NA"
    return
  fi
  local h2 iters conv
  h2=$(sed -n 's/^   Heritability: h² = //p' "$out.log" | head -1)
  iters=$(grep -cE '^ +[0-9]+ +-?[0-9]+\.[0-9]+ ' "$out.console" || true)
  conv=$(grep -q "REML Analysis Completed" "$out.log" && echo yes || echo no)
  echo "$timing ${h2:-NA} $iters $conv"
}

free_mib() { awk '/MemAvailable/ { printf "%d", $2 / 1024 }' /proc/meminfo; }

echo "Dense single-trait REML benchmark ($(nproc) cores, $(awk -F: '/model name/ { print $2; exit }' /proc/cpuinfo | sed 's/^ *//'))"
echo "Load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '\n%-7s %-10s %-8s %-9s %-10s %-8s %-8s %-6s %-5s\n' n method threads wall_s peak_MiB peak/K h2 iters conv
for n in "${sizes[@]}"; do
  prefix=$(make_data "$n")
  kernel_mib=$(awk -v n="$n" 'BEGIN { printf "%.0f", n * n * 4 / 1048576 }')
  for t in "${threads[@]}"; do
    read -r wall mib h2 iters conv < <(run_reml "$prefix" "$t")
    ratio=$(awk -v p="$mib" -v k="$kernel_mib" 'BEGIN { printf "%.2f", p / k }')
    printf '%-7s %-10s %-8s %-9s %-10s %-8s %-8s %-6s %-5s\n' "$n" pcg-slq "$t" "$wall" "$mib" "$ratio" "$h2" "$iters" "$conv"
    # The exact methods hold a few n x n double matrices: run them only where
    # four of those fit in the memory free now.
    need=$(awk -v n="$n" 'BEGIN { printf "%d", 4 * n * n * 8 / 1048576 }')
    for method in cholesky direct; do
      if [ "$need" -gt "$(free_mib)" ]; then
        printf '%-7s %-10s %-8s %s\n' "$n" "$method" "$t" "skipped: needs about $need MiB"
        continue
      fi
      read -r wall mib h2 iters conv < <(run_reml "$prefix" "$t" --var-method "$method" --compute-precision float64)
      if [ "$wall" = NA ]; then
        printf '%-7s %-10s %-8s %s\n' "$n" "$method" "$t" "not in this build"
        continue
      fi
      ratio=$(awk -v p="$mib" -v k="$kernel_mib" 'BEGIN { printf "%.2f", p / k }')
      printf '%-7s %-10s %-8s %-9s %-10s %-8s %-8s %-6s %-5s\n' "$n" "$method" "$t" "$wall" "$mib" "$ratio" "$h2" "$iters" "$conv"
    done
  done
done
echo
echo "peak/K: peak resident memory over the n x n float kernel (4-byte entries)."
echo "Monte-Carlo error of the PCG-SLQ estimates on the first size, beside the exact method:"
prefix=$(make_data "${sizes[0]}")
"$build/bench/pcg_slq_monte_carlo" "$prefix.G" "$prefix.phenotypes.txt" 2 3 4 --seeds 10 --threads "${threads[-1]}" 2>/dev/null
echo "Load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
