#!/usr/bin/env bash
# Genotype QC benchmark: `quennix --QC` beside plink 1.9 and plink 2 on the same
# PLINK file set with the same thresholds and thread counts. Prints wall time and
# peak memory of each run, the peak memory against the .bed size, and whether the
# kept samples and variants agree with plink 1.9.
#
# Two workloads:
#   filters  --maf 0.05 --geno-rate 0.95 --indv-rate 0.9 --hwe 1e-6, new file set
#            written (plink: --maf 0.05 --geno 0.05 --mind 0.1 --hwe 1e-6 --make-bed)
#   +LD      the same and --indep-pairwise-count 50 5 0.5. plink prunes into a list
#            and writes the pruned set in a further run, so its figure is the sum
#            of three runs: the filters with --make-bed, --indep-pairwise 50 5 0.5
#            on their output, and --extract of the kept list with --make-bed
#            (peak memory: the largest of the three). The plink prune step alone is
#            shown too.
# plink runs with --nonfounders (quennix counts every sample, plink only founders
# by default) and plink 1.9 with --keep-allele-order.
#
# Usage: bench/qc_bench.sh [plink-prefix] [threads ...]
#   Without a prefix the 10,000 x 50,000 set of bench/make_bench_data.sh (about 1%
#   missing genotypes) is made once under build-bench/data. Threads default to 1
#   and all cores. Set QC_BENCH_REPEAT=k to keep the fastest of k runs of each.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/deps.sh"
quennix_install_deps time plink1.9 plink2 || true
build="$root/build-bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUENNIX_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(quennix_jobs)" --target quennix >/dev/null

source "$root/bench/bench_args.sh"
bench_plink_args "$build" "$@"
[ -x /usr/bin/time ] || { echo "GNU time (/usr/bin/time) is needed" >&2; exit 1; }
repeat=${QC_BENCH_REPEAT:-1}

n=$(grep -c . "$prefix.fam")
m=$(grep -c . "$prefix.bim")
bed_mib=$(stat -c %s "$prefix.bed" | awk '{ printf "%.0f", $1 / 1048576 }')
plink19=$(command -v plink1.9 || true)
plink2=$(command -v plink2 || true)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs a command under /usr/bin/time (fastest of $repeat runs); prints
# "<wall seconds> <peak MiB> <CPU seconds>". A failed run stops the benchmark
# with its output.
timed() {
  local log=$1 best_wall="" best_mib="" best_cpu=""
  shift
  for ((r = 0; r < repeat; r++)); do
    if ! /usr/bin/time -f "%e %M %U %S" -o "$work/time" "$@" >"$log" 2>&1; then
      echo "Failed: $*" >&2
      cat "$log" >&2
      exit 1
    fi
    read -r wall kib user sys <"$work/time"
    if [ -z "$best_wall" ] || awk -v a="$wall" -v b="$best_wall" 'BEGIN { exit !(a < b) }'; then
      best_wall=$wall
      best_mib=$(awk -v k="$kib" 'BEGIN { printf "%.0f", k / 1024 }')
      best_cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
    fi
  done
  echo "$best_wall $best_mib $best_cpu"
}

sum() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a + b }'; }
max() { awk -v a="$1" -v b="$2" 'BEGIN { print (a > b) ? a : b }'; }
ratio() { [ "$1" = NA ] && { echo NA; return; }; awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2fx", a / b }'; }

# The second field of every line of a file, in order (sample or variant IDs).
ids() { awk '{ print $2 }' "$1"; }

# plink's three runs for the pruned set; prints
# "<total wall> <max MiB> <total CPU> <prune wall>".
plink_pruned_set() {
  local exe=$1 tag=$2 t=$3 filter_wall=$4 filter_mib=$5 filter_cpu=$6
  shift 6
  local base="$work/$tag$t"
  read -r p_wall p_mib p_cpu < <(timed "$base.prune.out" "$exe" --bfile "$base" "$@" --nonfounders \
    --indep-pairwise 50 5 0.5 --threads "$t" --out "$base.ld")
  read -r x_wall x_mib x_cpu < <(timed "$base.extract.out" "$exe" --bfile "$base" "$@" \
    --extract "$base.ld.prune.in" --make-bed --threads "$t" --out "$base.pruned")
  echo "$(sum "$(sum "$filter_wall" "$p_wall")" "$x_wall") $(max "$(max "$filter_mib" "$p_mib")" "$x_mib")" \
    "$(sum "$(sum "$filter_cpu" "$p_cpu")" "$x_cpu") $p_wall"
}

echo "Genotype QC benchmark: $n samples x $m markers ($prefix), .bed $bed_mib MiB"
echo "Machine: $(nproc) cores, $(awk -F: '/model name/ { print $2; exit }' /proc/cpuinfo | sed 's/^ *//'); load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
[ "$repeat" -gt 1 ] && echo "Each figure: the fastest of $repeat runs."
q_filters=(--maf 0.05 --geno-rate 0.95 --indv-rate 0.9 --hwe 1e-6)
p_filters=(--maf 0.05 --geno 0.05 --mind 0.1 --hwe 1e-6)

printf '\n%-8s %-7s %-10s %-8s %-7s %-11s %-10s %-11s %-10s %-10s %-10s %-8s\n' workload threads quennix_s q_MiB q/bed \
  plink1.9_s p19_MiB plink2_s p2_MiB vs_p1.9 vs_p2 same_set
for t in "${threads[@]}"; do
  for workload in filters +LD; do
    q_args=("${q_filters[@]}")
    [ "$workload" = +LD ] && q_args+=(--indep-pairwise-count 50 5 0.5)
    read -r q_wall q_mib q_cpu < <(timed "$work/q$t.out" "$root/build-bench/src/quennix" --QC --bedfile "$prefix" \
      "${q_args[@]}" --threads "$t" --out "$work/q$t")
    per_bed=$(awk -v p="$q_mib" -v b="$bed_mib" 'BEGIN { printf "%.2f", p / b }')

    p19_wall=NA p19_mib=NA p2_wall=NA p2_mib=NA same=NA note="" cpu="CPU s: quennix $q_cpu"
    if [ -n "$plink19" ]; then
      read -r f_wall f_mib f_cpu < <(timed "$work/a$t.out" "$plink19" --bfile "$prefix" --keep-allele-order --allow-no-sex \
        --nonfounders "${p_filters[@]}" --make-bed --threads "$t" --out "$work/a$t")
      p19_wall=$f_wall p19_mib=$f_mib p19_cpu=$f_cpu
      set_prefix="$work/a$t"
      if [ "$workload" = +LD ]; then
        read -r p19_wall p19_mib p19_cpu prune < <(plink_pruned_set "$plink19" a "$t" "$f_wall" "$f_mib" "$f_cpu" \
          --keep-allele-order --allow-no-sex)
        note="$note plink1.9 prune step ${prune}s;"
        set_prefix="$work/a$t.pruned"
      fi
      same=no
      if [ "$(ids "$work/q$t.fam")" = "$(ids "$set_prefix.fam")" ] && [ "$(ids "$work/q$t.bim")" = "$(ids "$set_prefix.bim")" ]; then
        same=yes
      fi
      kept="$(grep -c . "$work/q$t.fam") samples, $(grep -c . "$work/q$t.bim") variants (plink 1.9: $(grep -c . "$set_prefix.fam"), $(grep -c . "$set_prefix.bim"))"
      note="$note kept $kept;"
      cpu="$cpu, plink 1.9 $p19_cpu"
    fi
    if [ -n "$plink2" ]; then
      read -r f_wall f_mib f_cpu < <(timed "$work/b$t.out" "$plink2" --bfile "$prefix" --nonfounders "${p_filters[@]}" \
        --make-bed --threads "$t" --out "$work/b$t")
      p2_wall=$f_wall p2_mib=$f_mib p2_cpu=$f_cpu
      if [ "$workload" = +LD ]; then
        read -r p2_wall p2_mib p2_cpu prune < <(plink_pruned_set "$plink2" b "$t" "$f_wall" "$f_mib" "$f_cpu")
        note="$note plink2 prune step ${prune}s;"
      fi
      cpu="$cpu, plink2 $p2_cpu"
    fi
    printf '%-8s %-7s %-10s %-8s %-7s %-11s %-10s %-11s %-10s %-10s %-10s %-8s\n' "$workload" "$t" "$q_wall" "$q_mib" \
      "$per_bed" "$p19_wall" "$p19_mib" "$p2_wall" "$p2_mib" "$(ratio "$p19_wall" "$q_wall")" "$(ratio "$p2_wall" "$q_wall")" "$same"
    echo "         $cpu;${note%;}"
    rm -f "$work"/*.bed
  done
done
echo
echo "vs_p1.9, vs_p2: plink wall time over quennix wall time (above 1: quennix is faster)."
echo "CPU s: user + system seconds of all threads (with LD pruning, plink's three runs summed)."
echo "same_set: the kept sample and variant IDs equal plink 1.9's (with LD pruning the rules differ on"
echo "purpose: quennix compares within windows in position order and drops the rarer variant of a pair)."
echo "Load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
