/*
 * Copies one run's settings into a coefficient-matrix solver and works out the larger iteration
 * cap for a retry.
 */
#include "mme/mme_solver_settings.h"

#include <algorithm>
#include <limits>

namespace quennix {

void configure_csolver(CSolver& C, const MMESolverSettings& s) {
    C.backend = s.backend;
    C.use_float32 = s.precision == PRECISION_FLOAT32 ? 1 : 0;
    C.pcg_maxit = s.pcg_maxit;
    C.pcg_tol = s.pcg_tol;
    C.slq_probes = s.slq_probes;
    C.lanczos_steps = s.lanczos_steps;
    C.seed = s.seed;
}

int raised_pcg_cap(int cap) {
    const std::int64_t c = cap;
    // The two terms meet at 200: a cap of 50 becomes 250, and 600 becomes 1200.
    const std::int64_t raised = std::max<std::int64_t>(2 * c, c + 200);
    return static_cast<int>(std::min<std::int64_t>(raised, std::numeric_limits<int>::max()));
}

}  // namespace quennix
