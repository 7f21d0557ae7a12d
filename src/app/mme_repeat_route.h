#pragma once
// `--reml --MME` with a second random effect: repeated records (--repeatability,
// --test-day without --rr-order) and the maternal environment (--maternal-env).
#include <string>
#include <vector>

#include "app/mme_setup.h"

namespace quennix {

// After the common set-up: Ainv is the working inverse with its IDs, ainv_scale
// the factor --normalize applied (1 without). Returns the exit status.
int run_repeat1_mme_analysis(const RunOptions& o, Logger& log, const SpMat& Ainv, double ainv_scale,
                             const std::vector<std::string>& ids, SparseInverseSolver& Asolver,
                             const MMESolverSettings& settings);

}  // namespace quennix
