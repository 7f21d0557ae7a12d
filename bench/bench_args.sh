# Sourced by the PLINK benchmarks: reads "[plink-prefix] [threads ...]" into
# $prefix and the array $threads. Without a prefix the 10,000 x 50,000 set of
# bench/make_bench_data.sh is made (once) under <build>/data; threads default to
# 1 and all cores.
# Usage: bench_plink_args <build-dir> "$@"
bench_plink_args() {
  local build=$1
  shift
  prefix=${1:-}
  [ $# -gt 0 ] && shift
  if [ -z "$prefix" ]; then
    prefix="$build/data/bench"
    [ -f "$prefix.bed" ] || "$(dirname "${BASH_SOURCE[0]}")/make_bench_data.sh" "$build/data"
  fi
  threads=("$@")
  [ ${#threads[@]} -eq 0 ] && threads=(1 "$(nproc)")
  local f
  for f in bed bim fam; do
    [ -f "$prefix.$f" ] || { echo "Missing $prefix.$f" >&2; exit 1; }
  done
}

# Runs a command under /usr/bin/time with its output in <log>; prints
# "<wall seconds> <peak MiB>". Uses the caller's scratch folder $work.
# Usage: bench_timed <log> <command ...>
bench_timed() {
  local log=$1
  shift
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >"$log" 2>&1
  awk '{ printf "%s %.0f\n", $1, $2 / 1024 }' "$work/time"
}

# Writes the example data's relationship matrices into the current folder, as
# scripts/example.sh makes them: the cleaned genotypes qc, their G, and the
# pedigree's A-inverse A. Usage: bench_example_kinships <quennix> <examples-dir>
bench_example_kinships() {
  local quennix=$1 ex=$2
  "$quennix" --QC --bedfile "$ex/demo" --geno-rate 0.95 --indv-rate 0.9 --maf 0.05 --hwe 1e-6 --out qc >/dev/null
  "$quennix" --kinship --bedfile qc --out G >/dev/null
  "$quennix" --kinship --pedigree "$ex/demo.pedigree.txt" --Ainv --out A >/dev/null
}

# The lower triangle of <base>.bin (float32, row by row) as a full text matrix.
bin_to_text() {
  perl -e 'my ($base) = @ARGV; open(my $id, "<", "$base.id") or die; my $n = () = <$id>;
    open(my $b, "<:raw", "$base.bin") or die; local $/; my @v = unpack("f<*", <$b>);
    my @K; my $k = 0; for my $i (0 .. $n - 1) { for my $j (0 .. $i) { $K[$i][$j] = $K[$j][$i] = $v[$k++] } }
    print join("\t", map { sprintf("%.9g", $_) } @{$K[$_]}), "\n" for 0 .. $n - 1;' "$1"
}

# The quennix and quennix-simulate programs of a Release build: those of the
# folder BENCH_BUILD names, used as they are, else built under <root>/build-bench.
# Sets $build, $quennix and $simulate. Usage: bench_quennix_programs <root>
bench_quennix_programs() {
  local root=$1
  build="${BENCH_BUILD:-$root/build-bench}"
  if [ -z "${BENCH_BUILD:-}" ]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUENNIX_BUILD_TESTS=OFF -DQUENNIX_BUILD_BENCH=ON >/dev/null
    cmake --build "$build" -j "$(quennix_jobs)" --target quennix quennix-simulate >/dev/null
  fi
  quennix="$build/src/quennix"
  simulate="$build/tools/simulate/quennix-simulate"
}

# "sigma_g sigma_second sigma_e iterations" of the result file of a two-effect
# record model, <second> naming the second effect's row (PermanentEnv,
# MaternalEnv); NA for what the file lacks.
# Usage: bench_two_effect_estimates <result-file> <second>
bench_two_effect_estimates() {
  awk -v second="$2" '/^Variance Components:/ { v = 1; next } v && NF == 0 { v = 0 }
       v && $1 == "Genetic" { g = $2 } v && $1 == second { p = $2 } v && $1 == "Residual" { e = $2 }
       /^Iterations:/ { it = $2 }
       END { print (g == "" ? "NA" : g), (p == "" ? "NA" : p), (e == "" ? "NA" : e), (it == "" ? "NA" : it) }' "$1"
}

# A simulated population for the sparse maternal and repeated-records
# benchmarks, made once: <data>/<name>.{pedigree,repeated,maternal}.txt (one
# record per animal, its dam in column 5) and the A-inverse <data>/<name>.inv.*
# by the program's own pedigree route. Extra quennix-simulate options follow.
# Uses $simulate and $quennix. Usage: bench_mme_population <data> <name> <animals> [simulate options ...]
bench_mme_population() {
  local data=$1 name=$2 n=$3
  shift 3
  local p="$data/$name"
  if [ ! -s "$p.inv.bin" ]; then
    "$simulate" --out "$p" --animals "$n" --generations 10 --markers 20 --chromosomes 1 --qtl 5 \
      --genotyped 0.0001 --records-per-animal 5 --sigma-c2 0.3 --seed 7 "$@" >/dev/null
    "$quennix" --kinship --pedigree "$p.pedigree.txt" --Ainv --out "$p" >/dev/null 2>&1
  fi
}
