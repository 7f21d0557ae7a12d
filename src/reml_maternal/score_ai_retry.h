#pragma once
// The sparse drivers' score/AI evaluation with one retry: a failure under PCG
// raises both PCG iteration limits to max(2 m, m + 200) (they stay raised for
// the run) and tries once more; a failure after that is logged with the
// solvers' diagnostics.
#include <functional>
#include <string>

#include "mme/c_solver.h"
#include "mme/sparse_inverse_solver.h"

namespace quennix {

class Logger;

// label starts the messages ("<label> score/AI PCG solve failed; ...").
bool score_ai_with_pcg_retry(SparseInverseSolver& ainv_solver, CSolver& solver, Logger& log, const std::string& label,
                             const std::function<bool()>& attempt);

}  // namespace quennix
