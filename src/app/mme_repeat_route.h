#pragma once
// `--reml --MME` with a second random effect: repeated records (--repeatability,
// --test-day without --rr-order) and the maternal environment (--maternal-env).
#include <Eigen/Dense>

#include <functional>
#include <string>
#include <vector>

#include "app/mme_setup.h"
#include "core/output_file.h"
#include "numerics/selected_inverse.h"
#include "phenotype/mme_packs.h"

namespace quennix {

// After the common set-up: Ainv is the working inverse with its IDs, ainv_scale
// the factor --normalize applied (1 without). Returns the exit status.
int run_repeat1_mme_analysis(const RunOptions& o, Logger& log, const SpMat& Ainv, double ainv_scale,
                             const std::vector<std::string>& ids, SparseInverseSolver& Asolver,
                             const MMESolverSettings& settings);

// The size line of the AI-REML block of these routes (and the maternal-genetic
// one): the counts, with_dams the dams, then the trace mode, exact_text naming
// what --trace-mode exact does.
void log_two_effect_size_line(const RunOptions& o, const DataPackRepeat1& pack, bool with_dams,
                              const char* exact_text, Logger& log);

// ".beta", ".anova" and the ".ebv" write_ebv adds, committed as one set at the
// solver's final point (C^-1 times beta_cov_scale the covariance of beta);
// then their log lines. `inverse`: a selected inverse of C the reliabilities
// took, for the fixed-effect report (may be null).
void write_two_effect_blup_files(const RunOptions& o, Logger& log, const DataPackRepeat1& pack,
                                 const Eigen::VectorXd& beta, CSolver& C, double se2,
                                 const std::function<std::string(OutputSet&)>& write_ebv,
                                 double beta_cov_scale = 1.0, SelectedInverse* inverse = nullptr);

}  // namespace quennix
