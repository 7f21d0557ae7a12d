/*
 * Runs a caller-supplied evaluation and, when it fails under the PCG backend, raises the iteration
 * limits on both solver objects and runs it once more. The retry can only help if the callback
 * works on these same two solvers, since nothing else changes between the attempts.
 */
#include "reml_maternal/score_ai_retry.h"

#include "core/run_log.h"
#include "mme/mme_solver_settings.h"

namespace quennix {

bool score_ai_with_pcg_retry(SparseInverseSolver& ainv_solver, CSolver& solver, Logger& log, const std::string& label,
                             const std::function<bool()>& attempt) {
    bool ok = attempt();
    if (!ok && solver.backend == MME_BACKEND_PCG) {
        const int old_a = ainv_solver.pcg_maxit, old_c = solver.pcg_maxit;
        ainv_solver.pcg_maxit = raised_pcg_cap(old_a);
        solver.pcg_maxit = raised_pcg_cap(old_c);
        log << "⚠️  " << label << " score/AI PCG solve failed; retrying with higher PCG iteration budget (Ainv "
            << old_a << " -> " << ainv_solver.pcg_maxit << ", MME " << old_c << " -> " << solver.pcg_maxit << ").\n";
        ok = attempt();
    }
    // Other backends come here straight from their first failure, because only PCG has a limit to
    // raise.
    if (!ok) {
        const std::string text = label +
                                 " score/AI failed after retry; this is a linear-solver failure, not necessarily a "
                                 "variance-update failure.";
        log_sparse_pcg_diagnostics(log, text.c_str(), ainv_solver, solver);
    }
    return ok;
}

}  // namespace quennix
