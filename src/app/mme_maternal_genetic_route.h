#pragma once
// `--reml --MME --maternal-genetic`: the correlated direct and maternal genetic
// model on the full mixed-model equations (there is no observed-only route).
#include <string>
#include <vector>

#include "app/mme_setup.h"

namespace quennix {

// After the common set-up: Ainv is the working inverse with its IDs. Returns
// the exit status; a failed fit, final evaluation or BLUP throws
// NumericalFailure (status 2), the last after the variance files are written.
int run_maternal_genetic_corr_mme_analysis(const RunOptions& o, Logger& log, const SpMat& Ainv,
                                           const std::vector<std::string>& ids, SparseInverseSolver& Asolver,
                                           const MMESolverSettings& settings);

}  // namespace quennix
