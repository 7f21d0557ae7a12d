#!/usr/bin/env bash
# Threads on a busy machine: each job with --threads 1 and --threads 8, first on
# the machine as it is, then beside BUSY processes that spin on a core each. The
# script starts the competing processes before each such run and stops them, by
# their process IDs, right after it; each is bounded by `timeout` as well, and so
# is every run (RUN_LIMIT seconds). Prints the wall times and, per job, 8 threads
# against 1 (the aim: never above 1.3 under competition), the load average
# before/after each run and the threads the run's steps took ("used": fewer than
# asked for where a step found the cores taken). Under the kernel's autogroup
# scheduling the competitors share this script's session, and so its share of a
# machine busy with other sessions' work: there more threads take CPU time from
# them rather than from the other sessions.
#
# Usage: bench/busy_machine_bench.sh [job ...]
#   Jobs (default all): mme eigen direct pcg_slq multi kinship ainv hinv
#   Sizes: MME_ANIMALS (100000; sparse REML, 3 iterations, LDLT),
#          DENSE_ANIMALS (5000; eigen, direct, pcg_slq and --multi-kins G,D),
#          KIN_ANIMALS x KIN_MARKERS (10000 x 50000; --kinship),
#          AINV_ANIMALS (1000000; --Ainv), HINV_ANIMALS (12000, half genotyped,
#          HINV_MARKERS 20000; --Hinv)
#   BUSY (8) competing processes, THREADS ("1 8"), PHASES ("quiet busy"),
#   RUN_LIMIT (900 s), BENCH_BUILD: an existing build folder (else build-bench),
#   BENCH_DATA: where the simulated data are kept (else under the build folder).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/deps.sh"
source "$root/bench/bench_args.sh"
quennix_install_deps time || true
build="${BENCH_BUILD:-$root/build-bench}"
if [ -z "${BENCH_BUILD:-}" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUENNIX_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j "$(quennix_jobs)" --target quennix quennix-simulate >/dev/null
fi
[ -x /usr/bin/time ] || { echo "GNU time (/usr/bin/time) is needed" >&2; exit 1; }
quennix="$build/src/quennix"
simulate=$(find "$build/tools" -name quennix-simulate -type f | head -n 1)

jobs=("$@")
[ ${#jobs[@]} -eq 0 ] && jobs=(mme eigen direct pcg_slq multi kinship ainv hinv)
mme_n=${MME_ANIMALS:-100000}
dense_n=${DENSE_ANIMALS:-5000}
kin_n=${KIN_ANIMALS:-10000}
kin_m=${KIN_MARKERS:-50000}
ainv_n=${AINV_ANIMALS:-1000000}
hinv_n=${HINV_ANIMALS:-12000}
hinv_m=${HINV_MARKERS:-20000}
busy=${BUSY:-8}
thread_counts=${THREADS:-"1 8"}
phases=${PHASES:-"quiet busy"}
limit=${RUN_LIMIT:-900}
data=${BENCH_DATA:-"$build/busy-data"}
mkdir -p "$data"
work=$(mktemp -d)

competitors=()
stop_competitors() {
  local pid
  for pid in "${competitors[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${competitors[@]}"; do wait "$pid" 2>/dev/null || true; done
  competitors=()
}
trap 'stop_competitors; rm -rf "$work"' EXIT
start_competitors() {
  local i
  for ((i = 0; i < busy; ++i)); do
    timeout "$((limit + 60))" sh -c 'while :; do :; done' &
    competitors+=($!)
  done
}

# The data of each job, simulated once.
need() {
  case $1 in
    mme)
      [ -s "$data/mme.inv.bin" ] && return
      "$simulate" --out "$data/mme" --animals "$mme_n" --generations 10 --markers 20 --chromosomes 1 --qtl 5 \
        --genotyped 0.0001 --pheno-missing 0.5 >/dev/null
      "$quennix" --kinship --pedigree "$data/mme.pedigree.txt" --Ainv --out "$data/mme" >/dev/null 2>&1 ;;
    eigen | direct | pcg_slq | multi)
      [ -s "$data/dense.D.bin" ] && return
      "$simulate" --out "$data/dense" --animals "$dense_n" --markers 3000 --chromosomes 5 --seed 5 >/dev/null
      "$quennix" --kinship --dom --bedfile "$data/dense" --threads "$(nproc)" --out "$data/dense" >/dev/null 2>&1 ;;
    kinship)
      [ -s "$data/kin.bed" ] && return
      "$simulate" --out "$data/kin" --animals "$kin_n" --generations 5 --markers "$kin_m" --chromosomes 22 \
        --missing-rate 0.01 --seed 7 >/dev/null ;;
    ainv)
      [ -s "$data/ainv.pedigree.txt" ] && return
      "$simulate" --out "$data/ainv" --animals "$ainv_n" --generations 10 --markers 20 --chromosomes 1 --qtl 5 \
        --genotyped 0.0001 >/dev/null ;;
    hinv)
      [ -s "$data/hinv.bed" ] && return
      "$simulate" --out "$data/hinv" --animals "$hinv_n" --generations 6 --markers "$hinv_m" --chromosomes 22 \
        --genotyped 0.5 --seed 11 >/dev/null ;;
    *) echo "unknown job: $1" >&2; exit 1 ;;
  esac
}

# The arguments of each job (without --threads and --out).
job_args() {
  case $1 in
    mme) echo --reml --MME --kin-file "$data/mme" --phefile "$data/mme.phenotypes.txt" --phe-pos 2 --covar-pos 3 \
      --qcovar-pos 4 --mme-reml-mode full --mme-solver ldlt --max-iter 3 ;;
    eigen | direct | pcg_slq) echo --reml --var-method "$1" --kin-file "$data/dense.A" \
      --phefile "$data/dense.phenotypes.txt" --phe-pos 2 ;;
    multi) echo --reml --multi-kins "$data/dense.A,$data/dense.D" --component-names A,D \
      --phefile "$data/dense.phenotypes.txt" --phe-pos 2 ;;
    kinship) echo --kinship --bedfile "$data/kin" ;;
    ainv) echo --kinship --pedigree "$data/ainv.pedigree.txt" --Ainv ;;
    hinv) echo --kinship --pedigree "$data/hinv.pedigree.txt" --bedfile "$data/hinv" --Hinv ;;
  esac
}

label() {
  case $1 in
    mme) echo "sparse MME REML $mme_n, 3 it, ldlt" ;;
    eigen | direct | pcg_slq) echo "--var-method $1, $dense_n" ;;
    multi) echo "--multi-kins A,D, $dense_n" ;;
    kinship) echo "--kinship $kin_n x $kin_m" ;;
    ainv) echo "--Ainv $ainv_n" ;;
    hinv) echo "--Hinv $hinv_n / half genotyped" ;;
  esac
}

echo "Busy-machine benchmark: jobs {${jobs[*]}}, threads {$thread_counts}, phases {$phases}, $busy competing processes"
echo "Machine: $(nproc) cores, $(awk -F: '/model name/ { print $2; exit }' /proc/cpuinfo | sed 's/^ *//')"
echo "Load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '\n%-36s %-6s %-8s %-10s %-8s %-8s %-10s %s\n' job phase threads wall_s MiB vs_1 load1 used
for job in "${jobs[@]}"; do
  need "$job"
  read -r -a args <<<"$(job_args "$job")"
  for phase in $phases; do
    one=""
    for t in $thread_counts; do
      load=$(cut -d' ' -f1 /proc/loadavg)
      [ "$phase" = busy ] && start_competitors
      status=0
      result=$(bench_timed "$work/run.out" timeout "$limit" "$quennix" "${args[@]}" --threads "$t" --out "$work/o") ||
        status=$?
      [ "$phase" = busy ] && stop_competitors
      read -r wall mib <<<"$result"
      if [ $status -ne 0 ] || ! grep -q "Total run time" "$work/run.out"; then
        wall=">$limit"
        grep -q "Total run time" "$work/run.out" || wall="failed"
        [ "$(tail -c 200 "$work/run.out" | grep -c .)" -gt 0 ] && [ "$wall" = failed ] &&
          echo "  $(tail -n 1 "$work/run.out")" >&2
      fi
      ratio=-
      [ -z "$one" ] && one=$wall
      [[ $wall =~ ^[0-9.]+$ && $one =~ ^[0-9.]+$ ]] && ratio=$(awk -v a="$wall" -v b="$one" 'BEGIN { printf "%.2f", a / b }')
      # The threads of each step that ran on fewer than asked for, as its log line says.
      used=$(grep -o 'Threads: [0-9]* of' "$work/run.out" | awk '{ printf "%s%s", sep, $2; sep = "," }' || true)
      printf '%-36s %-6s %-8s %-10s %-8s %-8s %-10s %s\n' "$(label "$job")" "$phase" "$t" "$wall" "${mib:--}" "$ratio" \
        "$load/$(cut -d' ' -f1 /proc/loadavg)" "${used:-$t}"
      rm -f "$work"/o.*
    done
  done
done
echo
echo "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
