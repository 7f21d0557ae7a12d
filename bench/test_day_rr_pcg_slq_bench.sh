#!/usr/bin/env bash
# The dense test-day REML run with the matrix-free PCG-SLQ engine,
# `quennix --reml --test-day --rr-order 2 --var-method pcg_slq --predict
# --reliability` (float32 kinship unless PRECISION=float64), on simulated test
# days: ten per cow at DIM 5 to 305 (quennix-simulate --test-day-cows), on the
# pedigree's A built by `quennix --kinship` (not timed). Prints per run the
# wall time, peak memory, records, iterations, the last iteration's probes,
# the convergence line and the genetic intercept variance, with the load
# average, and the run's stages apart from the program's own log lines, each
# stamped as it arrives: the search (from "🏃 Starting random-regression" to
# the last stochastic iteration row) with the peak memory up to its end, the
# exact steps after it (polish, final evaluation, result files) and the
# prediction. The exact polish needs two n x n double matrices (V and P) and
# the final exact evaluation one, so 20,000 records need about 6.4 GB beside
# the search: on a shared machine run that size under the benchmark lock
# (`flock /tmp/quennix-bench.lock taskset -c 0-7 ...`).
# bench/test_day_rr_pcg_slq_eval_bench times single evaluations.
# Usage: bench/test_day_rr_pcg_slq_bench.sh [threads] [cows ...]
#   threads default to 8; cows default to 400 (4,000 records).
#   With BENCH_DATA set, the data sets are kept in that folder and reused.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/deps.sh"
source "$root/bench/bench_args.sh"
bench_quennix_programs "$root"

threads=${1:-8}
shift $(( $# < 1 ? $# : 1 ))
sizes=("$@")
[ ${#sizes[@]} -eq 0 ] && sizes=(400)
precision=${PRECISION:-float32}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
data=${BENCH_DATA:-$work}

echo "Dense test-day REML benchmark: matrix-free PCG-SLQ, trust-region dogleg, $precision, $threads threads"
echo "Machine: $(nproc) cores, $(awk -F: '/model name/ { print $2; exit }' /proc/cpuinfo | sed 's/^ *//'); load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
# stamp.pl <log> <command ...>: the command's output, each line stamped
# "<seconds since start> <peak KiB so far>" as it arrives (stdout
# line-buffered), into <log>; exits with the command's status.
cat >"$work/stamp.pl" <<'PERL'
use Time::HiRes qw(time);
my $log = shift @ARGV;
open(my $to, ">", $log) or die "$log: $!";
my $t0 = time;
my $pid = open(my $out, "-|") // die "fork: $!";
if ($pid == 0) { open(STDERR, ">&STDOUT"); exec("stdbuf", "-oL", @ARGV) or die "exec: $!"; }
while (my $line = <$out>) {
  my $hwm = 0;
  if (open(my $st, "<", "/proc/$pid/status")) { while (<$st>) { $hwm = $1 if /^VmHWM:\s+(\d+)/ } close $st }
  printf $to "%.2f %d\t%s", time - $t0, $hwm, $line;
}
close $out;
exit($? >> 8);
PERL

printf '\n%-8s %-6s %-4s %-8s %-7s %-9s %-10s %-8s %-10s %-5s %-7s %-12s %-10s %-6s\n' records cows thr wall_s MiB \
  search_s search_MiB exact_s predict_s iter probes convergence Ka00 load1
for cows in "${sizes[@]}"; do
  d="$data/td10_$cows"
  mkdir -p "$d"
  if [ ! -f "$d/A.bin" ]; then
    "$simulate" --animals $(( cows * 5 / 4 )) --generations 4 --markers 200 --chromosomes 2 --qtl 10 \
      --test-day-cows "$cows" --test-day-min-records 10 --test-day-max-records 10 --seed "$cows" \
      --out "$d/sim" >/dev/null
    "$quennix" --kinship --pedigree "$d/sim.pedigree.txt" --threads "$threads" --out "$d/A" >/dev/null 2>&1
  fi
  read -r wall mib < <(bench_timed "$work/time.txt" perl "$work/stamp.pl" "$work/run.txt" "$quennix" --reml \
    --test-day --rr-order 2 --dim-col 3 --htd-col 4 --resid-class-breaks 60,200 --kin-file "$d/A" --phefile "$d/sim.testday.txt" --phe-pos 2 \
    --var-method pcg_slq --compute-precision "$precision" --predict --reliability --threads "$threads" \
    --out "$work/R")
  records=$(( $(wc -l < "$d/sim.testday.txt") - 1 ))
  # Stage ends: the last stochastic row (its reason without the "exact_"
  # prefix of the polish rows), the prediction's start, the last line.
  read -r search search_mib exact predict < <(awk -F'\t' '
    { split($1, s, " "); t = s[1]; line = substr($0, index($0, "\t") + 1) }
    line ~ /Starting random-regression test-day REML/ { t0 = t }
    line ~ /^ +[0-9]+ .* (dogleg|rejected|diag_fallback|line_search|diag_pred_nonpos)$/ { ts = t; hwm = s[2] }
    line ~ /Predicting random-regression/ { tp = t }
    { tl = t }
    END { if (tp == "") tp = tl
          printf "%.1f %.0f %.1f %.1f\n", ts - t0, hwm / 1024, tp - ts, tl - tp }' "$work/run.txt")
  vc="$work/R.variance_components.txt"
  iter=$(awk '/^Iterations:/ { print $2; exit }' "$vc" 2>/dev/null || echo NA)
  probes=$(tail -n 1 "$work/R.rr_iteration.csv" 2>/dev/null | cut -d, -f10 || echo NA)
  conv=$(awk '/^Convergence:/ { $1 = ""; gsub(/^ /, ""); gsub(/ /, "_"); print; exit }' "$vc" 2>/dev/null || echo failed)
  ka00=$(awk '/^Genetic covariance \(Ka\):/ { getline; print $1; exit }' "$vc" 2>/dev/null || echo NA)
  printf '%-8s %-6s %-4s %-8s %-7s %-9s %-10s %-8s %-10s %-5s %-7s %-12s %-10s %-6s\n' "$records" "$cows" \
    "$threads" "$wall" "$mib" "$search" "$search_mib" "$exact" "$predict" "${iter:-NA}" "${probes:-NA}" \
    "${conv:-failed}" "${ka00:-NA}" "$(cut -d' ' -f1 /proc/loadavg)"
done
echo "True Ka(0,0) = 1 (--sigma-a2 1); targets at 20,000 records: the search under 10 minutes within 1 GB, the whole run under 20 minutes within 8 GB."
