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
threads=$(quennix_jobs)
# Genotype QC first, as a breeder would: call rates, minor allele frequency and
# Hardy-Weinberg, written as a cleaned PLINK set.
"$build/src/quennix" --QC --bedfile "$root/examples/demo" --geno-rate 0.95 --indv-rate 0.9 --maf 0.05 \
  --hwe 1e-6 --threads "$threads" --out "$out/demo_qc"
# The genomic relationship matrix G of the genotyped animals, from the cleaned set.
"$build/src/quennix" --kinship --bedfile "$out/demo_qc" --threads "$threads" --out "$out/demo_G"
# The single-step H-inverse of the whole pedigree, with G from the cleaned set,
# ready for the sparse mixed-model runs.
"$build/src/quennix" --kinship --bedfile "$out/demo_qc" --pedigree "$root/examples/demo.pedigree.txt" --Hinv \
  --threads "$threads" --out "$out/demo_Hinv"
# Variance components of the trait by dense REML on G (Direct method): herd as a
# factor, age as a numeric covariate; the genotyped animals with a record. Then
# breeding values of every genotyped animal at the fitted h2, with their PEV and
# reliability, and the fixed effects with their ANOVA.
"$build/src/quennix" --reml --var-method direct --kin-file "$out/demo_G" --phefile "$root/examples/demo.phenotypes.txt" \
  --phe-pos 2 --covar-pos 3 --qcovar-pos 4 --predict --reliability --threads "$threads" --out "$out/demo_reml"
# The same model by the default method (PCG-SLQ), which never forms V.
"$build/src/quennix" --reml --kin-file "$out/demo_G" --phefile "$root/examples/demo.phenotypes.txt" \
  --phe-pos 2 --covar-pos 3 --qcovar-pos 4 --threads "$threads" --out "$out/demo_reml_pcg"
# Repeated records (one to four per animal, examples/demo.repeated.txt): the
# genetic and permanent-environment variances on G by exact AI-REML, then the
# breeding value, permanent-environment effect and their sum for every
# genotyped animal, with the fixed effects.
"$build/src/quennix" --reml --repeatability --kin-file "$out/demo_G" --phefile "$root/examples/demo.repeated.txt" \
  --phe-pos 2 --covar-pos 3 --qcovar-pos 4 --predict --threads "$threads" --out "$out/demo_repeat"
# The maternal environment (examples/demo.maternal.txt: one record per animal
# with its dam in column 5): the diagnostic of the dam incidence, the
# variances, then breeding values and every animal's effect as a dam with
# their PEV and reliability.
"$build/src/quennix" --reml --maternal-env --dam-col 5 --kin-file "$out/demo_G" \
  --phefile "$root/examples/demo.maternal.txt" --phe-pos 2 --covar-pos 3 --qcovar-pos 4 --predict --reliability \
  --threads "$threads" --out "$out/demo_maternal"
echo "Cleaned genotypes: $out/demo_qc.bed/.bim/.fam (run log $out/demo_qc.log)"
echo "Genomic relationship matrix G: $out/demo_G.bin with its IDs in $out/demo_G.id (run log $out/demo_G.log)"
echo "Single-step H-inverse: $out/demo_Hinv.inv.bin with its IDs in $out/demo_Hinv.inv.id (run log $out/demo_Hinv.log)"
echo "Variance components on G: $out/demo_reml.variance_components.txt (run log $out/demo_reml.log)"
echo "Breeding values with PEV and reliability: $out/demo_reml.ebv; fixed effects $out/demo_reml.beta, ANOVA $out/demo_reml.anova"
echo "The same by the default method: $out/demo_reml_pcg.variance_components.txt (run log $out/demo_reml_pcg.log)"
echo "Repeatability model: $out/demo_repeat.variance_components.txt, breeding values and permanent environment $out/demo_repeat.ebv"
echo "Maternal-environment model: $out/demo_maternal.variance_components.txt, effects $out/demo_maternal.ebv"
echo "Results are in $out"
