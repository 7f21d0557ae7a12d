#pragma once
// The two-trait route (--two-traits): the banner and configuration summary,
// then the dense two-trait REML on a relationship matrix (runBivarREML), with
// --predict the breeding values of every kinship individual; with --MME the
// same analysis on the sparse mixed-model equations (two_trait_mme_mode.cpp).
#include <string>
#include <vector>

#include "app/modes.h"
#include "reml_bivariate/bivar_reml.h"
#include "reml_single/reml_enums.h"

namespace quennix {

// One dense two-trait analysis: the records of the kinship IDs, both designs
// at full rank, the fit and its result file; with `predict` the fixed-effect
// file and the three breeding-value files. Columns are 0-based.
void runBivarREML(Logger& log, const RunOptions& options, const std::string& kinship_path,
                  const std::string& phenotype_path, int trait1_col, int trait2_col, const std::vector<int>& covar1,
                  const std::vector<int>& covar2, const std::vector<int>& qcovar1, const std::vector<int>& qcovar2,
                  int max_iter, const std::string& output_prefix, bool predict, bool reliability,
                  BivarDenseREMLMethod method, const std::string& method_label, double lowrank_ratio,
                  int lowrank_max_rank, int probes, ComputePrecision precision);

int run_two_traits_mode(const RunOptions& options, Logger& log);

// The sparse route after the banner and configuration summary, and the files it
// may write.
int run_bivariate_mme_analysis(const RunOptions& options, Logger& log);
std::vector<std::string> bivar_mme_output_paths(const RunOptions& options);

}  // namespace quennix
