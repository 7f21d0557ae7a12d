#!/usr/bin/env bash
# Prints the compile times recorded by scripts/compile_timer.sh: seconds per
# target (library or test program) and the slowest translation units, so a
# change that slows the build shows at once.
# Usage: scripts/compile_report.sh TIMES-FILE [how-many-units]
set -euo pipefail
times=$1
top=${2:-10}
[ -s "$times" ] || { echo "no compile times in $times"; exit 0; }
awk '{
  target = $2
  if (match(target, /[^\/]+\.dir\//)) target = substr(target, RSTART, RLENGTH - 5)
  per_target[target] += $1; total += $1; units++
} END {
  printf "compile time: %.0f s of CPU in %d translation units\n", total / 1000, units
  for (t in per_target) printf "  %8.1f s  %s\n", per_target[t] / 1000, t | "sort -rn"
}' "$times"
echo "slowest translation units:"
# awk reads to the end: head would close the pipe early and, under pipefail,
# sort's SIGPIPE would fail the script and the CI run after a good build.
sort -rn "$times" | awk -v top="$top" 'NR <= top { printf "  %8.1f s  %s\n", $1 / 1000, $2 }'
