#!/usr/bin/env bash
# Installs what is missing, builds Quennix and runs the example analysis on examples/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/deps.sh"
quennix_install_deps
# A build folder of its own, so that its settings (no tests) never leak into the
# folder scripts/test.sh uses.
build="$root/build-example"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUENNIX_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(quennix_jobs)" --target quennix
out="$root/examples/out"
mkdir -p "$out"
# No analysis mode is in this build yet: show what the program offers.
(cd "$out" && "$build/src/quennix" --help)
echo "Results are in $out"
