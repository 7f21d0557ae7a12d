#!/usr/bin/env bash
# Writes the benchmark data set into <dir>: 10,000 animals, all genotyped at
# 50,000 SNPs with about 1% of genotypes missing, plus their pedigree,
# phenotypes and truth. Builds the simulator first if needed. 22 chromosomes,
# so plink reads every one as an autosome without --chr-set.
# Usage: bench/make_bench_data.sh <dir>
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "Usage: $0 <dir>" >&2
  exit 1
fi
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/deps.sh"
quennix_install_deps
# A build folder of its own, so its settings (no tests) never reach the one scripts/test.sh uses.
build="$root/build-bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUENNIX_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(quennix_jobs)" --target quennix-simulate >/dev/null
mkdir -p "$1"
prefix="$(cd "$1" && pwd)/bench"
"$build/tools/simulate/quennix-simulate" --animals 10000 --generations 5 --markers 50000 --chromosomes 22 \
  --genotyped 1 --missing-rate 0.01 --h2 0.3 --seed 7 --out "$prefix"
echo "Benchmark data set: PLINK prefix $prefix (.bed/.bim/.fam), pedigree $prefix.pedigree.txt, phenotypes $prefix.phenotypes.txt"
