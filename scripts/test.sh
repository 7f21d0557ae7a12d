#!/usr/bin/env bash
# Installs what is missing, builds Quennix with its tests and runs them, printing
# the time of each step and the compile time of each target.
# Usage: scripts/test.sh [build-dir] [extra cmake args...]
# QUENNIX_TEST_SKIP_LABEL=L leaves out the tests labelled L (see tests/CMakeLists.txt);
# QUENNIX_TEST_LABEL=L runs only those labelled L (both are ctest label patterns).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/deps.sh"
# plink 1.9 and plink 2 serve as independent references in the genotype tests.
quennix_install_deps plink1.9 plink2 || quennix_install_deps

build=${1:-$root/build}
shift || true
step_start=$SECONDS
step_done() { echo "⏱  $1: $((SECONDS - step_start)) s"; step_start=$SECONDS; }
times="$build/compile-times.txt"
mkdir -p "$build"
rm -f "$times"
# Ninja starts a target's compilations before the libraries it links are done,
# which keeps both cores of a small runner busy; a build directory keeps the
# generator it was made with.
generator=()
[ -f "$build/CMakeCache.txt" ] || ! command -v ninja >/dev/null || generator=(-G Ninja)
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
  "-DCMAKE_CXX_COMPILER_LAUNCHER=$root/scripts/compile_timer.sh" "$@" >/dev/null
step_done "configure ($build)"
QUENNIX_COMPILE_TIMES="$times" cmake --build "$build" -j "$(quennix_jobs)"
step_done "build ($build)"
bash "$root/scripts/compile_report.sh" "$times" 10
cd "$build"
label_args=()
[ -n "${QUENNIX_TEST_LABEL:-}" ] && label_args+=(-L "$QUENNIX_TEST_LABEL")
[ -n "${QUENNIX_TEST_SKIP_LABEL:-}" ] && label_args+=(-LE "$QUENNIX_TEST_SKIP_LABEL")
# Test programs run side by side, each with a team of two: waiting threads must
# yield their core, as the program's own start-up arranges for itself, or on a
# 2-core machine two spinning teams slow small parallel loops a hundredfold.
OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-passive} ctest --output-on-failure -j "$(quennix_jobs)" "${label_args[@]}"
step_done "tests ($build)"
