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
# The genomic relationship matrix G of the genotyped animals.
"$build/src/quennix" --kinship --bedfile "$root/examples/demo" --threads "$(quennix_jobs)" --out "$out/demo_G"
echo "Genomic relationship matrix G: $out/demo_G.bin with its IDs in $out/demo_G.id (run log $out/demo_G.log)"
echo "Results are in $out"
