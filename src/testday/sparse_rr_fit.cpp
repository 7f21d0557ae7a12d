/*
 * Fits the model by running a shared REML loop on a standardised copy of the trait and then
 * returning to the trait's own units. The loop reaches the sparse equations through closures:
 * at_iterate evaluates a point and forms its score and AI, trial evaluates the likelihood alone,
 * and annotate_row copies the diagnostics of the latest score. They share one solver, one
 * workspace and one kept pattern. After the loop theta is rescaled, and a last evaluation on the
 * unscaled data supplies what is reported.
 */
#include "testday/sparse_rr_fit.h"

#include <cmath>
#include <memory>
#include <utility>

#include "mme/mme_solver_settings.h"
#include "numerics/trait_scale.h"
#include "testday/residual_classes.h"
#include "testday/rr_theta.h"
#include "testday/sparse_rr_evaluation.h"
#include "testday/sparse_rr_score.h"

namespace quennix {

namespace {

// theta of the trait divided by s in the trait's units: the factors times s
// (log diagonals plus log s), the residual variances times s^2.
Eigen::VectorXd theta_in_trait_units(const Eigen::VectorXd& theta, int b, double s) {
    // Since K = L L', multiplying L by s multiplies K by s^2, as a variance needs. With s = 2, a
    // diagonal stored as log 1.5 becomes log 3, an off-diagonal 0.4 becomes 0.8, and a residual
    // variance stored as log 0.5 becomes log 2.
    Eigen::VectorXd out = theta;
    const int q = rr_factor_block_size(b);
    const double log_s = std::log(s);
    // Each factor is stored row by row as a lower triangle, so for b = 2 the entries of a block
    // are (0,0), (1,0), (1,1).
    for (int blk = 0; blk < 2; ++blk)
        for (int i = 0, t = blk * q; i < b; ++i)
            for (int j = 0; j <= i; ++j, ++t) out[t] = (i == j) ? theta[t] + log_s : theta[t] * s;
    for (Eigen::Index t = 2 * q; t < theta.size(); ++t) out[t] = theta[t] + 2.0 * log_s;
    return out;
}

}  // namespace

const char* const SPARSE_RR_NOT_CONVERGED =
    "Sparse random-regression REML did not satisfy convergence criteria; covariance coefficients should be "
    "interpreted cautiously.";

TestDayRRDenseFit fit_test_day_rr_sparse(const DenseTestDayRRData& data, const SparseTestDayRRData& sdata,
                                         const SpMat& Ainv, SparseInverseSolver& ainv_solver, TraceMode trace_mode,
                                         int max_iter, int hutch_floor, CSolver& csolver, Logger& log) {
    // The search runs on the trait less its least-squares fixed effects,
    // divided by the residual's spread (REML sees y only through Py, and
    // PX = 0), so its tolerances and steps are the same in any units.
    const TraitScale scale = standardise_trait(Eigen::SparseMatrix<double>(sdata.X), sdata.y);
    SparseTestDayRRData scaled = sdata;
    scaled.y = scale.y;
    const double s = scale.s;
    TestDayRRHutchScoreDiag diag;
    // Under LDLT every set-up of the search refills C on one kept pattern.
    TestDayRRFDWorkspace workspace;
    // The pattern remembers the addresses of Ainv and scaled, so the evaluations below have to be
    // given these same two objects for it to be used.
    if (csolver.backend == MME_BACKEND_LDLT) workspace.pattern = std::make_unique<TestDayRRCPattern>(Ainv, scaled);
    const TestDayRRCPattern* pattern = workspace.pattern.get();
    const auto score_ai = [&](const Eigen::VectorXd& theta, const TestDayRRSparseEval& e, Eigen::VectorXd& score,
                              Eigen::MatrixXd& AI) {
        return compute_score_ai_test_day_rr_sparse_dispatch(trace_mode, scaled, Ainv, ainv_solver, theta, e, csolver,
                                                            hutch_floor, score, AI, &diag, &workspace);
    };
    RRLoopModel model;
    model.at_iterate = [&](const Eigen::VectorXd& theta, double& logL, Eigen::VectorXd& score, Eigen::MatrixXd& AI) {
        // P y is asked for here because the score needs it; trial points below do without it and
        // save that work.
        const TestDayRRSparseEval e = eval_test_day_rr_sparse(scaled, Ainv, theta, csolver, true, pattern);
        if (!e.ok) return false;
        logL = e.logL;
        if (score_ai(theta, e, score, AI)) return true;
        if (csolver.backend == MME_BACKEND_PCG) {
            // Only the score and AI are computed again; the evaluation e from before the failure
            // is reused.
            const int ainv_old = ainv_solver.pcg_maxit, mme_old = csolver.pcg_maxit;
            ainv_solver.pcg_maxit = raised_pcg_cap(ainv_old);
            csolver.pcg_maxit = raised_pcg_cap(mme_old);
            log << "⚠️  RR score/AI PCG solve failed; retrying with higher PCG iteration budget (Ainv " << ainv_old
                << " -> " << ainv_solver.pcg_maxit << ", MME " << mme_old << " -> " << csolver.pcg_maxit << ").\n";
            if (score_ai(theta, e, score, AI)) return true;
        }
        log_sparse_pcg_diagnostics(log, "RR score/AI failed after retry; this is a sparse linear-solver failure.",
                                   ainv_solver, csolver);
        return false;
    };
    model.trial = [&](const Eigen::VectorXd& theta, double& logL) {
        const TestDayRRSparseEval e = eval_test_day_rr_sparse(scaled, Ainv, theta, csolver, false, pattern);
        logL = e.logL;
        return e.ok;
    };
    model.annotate_row = [&](TestDayRRIterRecord& row) {
        row.mc_score_se_max = diag.mc_score_se_max;
        row.probes_used = diag.probes_used;
    };

    RRLoopSettings settings;
    settings.rule = RRStepRule::Dogleg;
    settings.max_iter = max_iter;
    settings.log_table = false;
    settings.plateau_rule = false;
    settings.continue_after_fallback = true;
    // Dividing by s^2 puts the starting variance on the scale of the search: with var_y = 9 and s
    // = 3 it starts from 1.
    const Eigen::VectorXd theta0 = initial_rr_theta(sdata.n_coef, data.var_y / (s * s), sdata.n_classes);
    RRLoopResult loop = run_rr_reml_loop(theta0, settings, model, log.stream);
    // This also destroys the pattern that the closures point to, so neither at_iterate nor trial
    // may be called from here on.
    workspace = TestDayRRFDWorkspace{};  // the point solvers' factors go before the final evaluation
    loop.convergence_reason.clear();
    loop.theta = theta_in_trait_units(loop.theta, sdata.n_coef, s);
    for (TestDayRRIterRecord& row : loop.trace) row.logL = scale.logL(row.logL);

    // Evaluates on the caller's sdata, without the pattern, which belongs to scaled. The solver's
    // assemble_C keeps a pointer to its data, so a successful set-up here leaves it pointing at
    // sdata and not at the local copy, which ends with this function.
    const TestDayRRSparseEval last = eval_test_day_rr_sparse(sdata, Ainv, loop.theta, csolver, true);
    TestDayRRDenseEval final_eval;
    // When the last evaluation fails, final_eval goes on in its default state.
    if (last.ok) {
        final_eval.ok = true;
        final_eval.logL = last.logL;
        final_eval.Ka = last.Ka;
        final_eval.Kpe = last.Kpe;
        final_eval.resid_var = last.resid_var;
        final_eval.resid_var_rows = expand_rr_residual_variance_to_rows(data, last.resid_var);
        final_eval.mean_resid_var = last.mean_resid_var;
        final_eval.Py = last.Py;
    }
    TestDayRRDenseFit fit = finish_test_day_rr_fit(data, std::move(loop), std::move(final_eval), SPARSE_RR_NOT_CONVERGED);
    fit.order = std::max(sdata.n_coef - 1, 0);
    return fit;
}

}  // namespace quennix
