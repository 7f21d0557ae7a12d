#!/usr/bin/env bash
# Installs what is missing, builds Quennix with its tests and runs them, printing
# the time of each step.
# Usage: scripts/test.sh [build-dir] [extra cmake args...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/deps.sh"
# plink 1.9 and plink 2 serve as independent references in the genotype tests.
quennix_install_deps plink1.9 plink2 || quennix_install_deps

build=${1:-$root/build}
shift || true
step_start=$SECONDS
step_done() { echo "⏱  $1: $((SECONDS - step_start)) s"; step_start=$SECONDS; }
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
step_done "configure ($build)"
cmake --build "$build" -j "$(quennix_jobs)"
step_done "build ($build)"
cd "$build"
ctest --output-on-failure -j "$(quennix_jobs)"
step_done "tests ($build)"
