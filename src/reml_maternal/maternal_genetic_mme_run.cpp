/*
 * Fits the model and predicts from it on a standardised trait, while what callers pass in and get
 * back stays in the trait's own units. The records are standardised first; the fit then picks a
 * start, runs the dogleg, evaluates its final point once more and takes standard errors there, and
 * the prediction solves at the fitted parameters. Variances and the covariance cross between the
 * two scales by s^2, effects by s, and the log-likelihood by a shift. Fit and prediction share the
 * solver C, and each sets it up again at the point it needs.
 */
#include "reml_maternal/maternal_genetic_mme_run.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/errors.h"
#include "core/run_log.h"
#include "mme/unit_solves.h"
#include "reml_maternal/maternal_genetic_mme_fit.h"
#include "reml_maternal/repeat_mme_fit.h"

namespace quennix {

namespace {

const std::string MG_TABLE_HEAD =
    "\n  Iter          LogL         sa2         sm2         sam         se2       r_am      ΔLogL   NRfrac     "
    "|score|   active\n";
const std::string MG_TABLE_RULE(125, '-');

// Same order as the point the model records on the solver; another order here would name a
// different point.
std::vector<double> mg_run_point(const MaternalGeneticCovarianceParams& p) { return {p.sa2, p.sm2, p.sam, p.se2}; }

// var_y sets the size of the floor, so it must be in the same units as p.
MaternalGeneticCovarianceParams mg_project(const MaternalGeneticCovarianceParams& p, double var_y) {
    return enforce_pd_params_maternal_genetic_covariance(p, MATERNAL_GENETIC_CORR_FLOOR_FRACTION, var_y);
}

// The four parameters times f (s^2 into the trait's units, 1/s^2 out of them).
MaternalGeneticCovarianceParams mg_scaled(MaternalGeneticCovarianceParams p, double f) {
    p.sa2 *= f;
    p.sm2 *= f;
    p.sam *= f;
    p.se2 *= f;
    return p;
}

// The driver's records in the trait's units: parameters times s^2, the
// log-likelihood shifted, the score and the scaled step norms over s^2.
MultiREMLFitState mg_fit_in_units(MultiREMLFitState fit, const TraitScale& units) {
    const double s2 = units.variance(1.0);
    fit.sigma *= s2;
    fit.logL = units.logL(fit.logL);
    // The score is a derivative by the parameters, so it shrinks where they grow: with s = 10, a
    // score of 5 becomes 0.05 while a variance of 0.4 becomes 40.
    fit.score_norm /= s2;
    for (auto& rec : fit.trace) {
        rec.sigma *= s2;
        rec.logL = units.logL(rec.logL);
        rec.score_norm /= s2;
        rec.trust_radius /= s2;
    }
    return fit;
}

}  // namespace

MaternalGeneticMMEData standardise_maternal_genetic_pack(const DataPackRepeat1& records) {
    MaternalGeneticMMEData out{standardise_trait(Eigen::SparseMatrix<double>(records.X), records.y), records};
    // Only y and its variance are replaced; design and indices stay those of the records. var_y is
    // divided, not computed afresh: 50 with s^2 = 25 becomes 2.
    out.pack.y = out.units.y;
    out.pack.var_y = records.var_y / out.units.variance(1.0);
    return out;
}

MultiComponentREMLResult maternal_genetic_corr_result_record(const MaternalGeneticCovarianceParams& p,
                                                             const MaternalGeneticCovarianceSEPack& se,
                                                             const MultiREMLFitState& fit, double logL,
                                                             MMESolverBackend backend,
                                                             const MaternalGeneticMMESettings& settings) {
    MultiComponentREMLResult r;
    // The covariance is left out of the total: sa2 = 30, sm2 = 10 and se2 = 60 give shares 0.3 and
    // 0.1 and a total_h2 of 0.4, whatever sam is. The lower limit avoids a division by zero.
    const double total = std::max(p.sa2 + p.sm2 + p.se2, 1e-30);
    r.sigma = Eigen::Vector4d(p.sa2, p.sm2, p.sam, p.se2);
    // Filled with the missing-value mark first, so the vector has its four entries even when the
    // standard errors failed or came in another size; h2_se is handled alike.
    r.sigma_se = Eigen::VectorXd::Constant(4, MULTI_REML_NA_SE);
    if (se.ok && se.se.size() == 4) r.sigma_se = se.se;
    r.h2 = Eigen::Vector3d(p.sa2 / total, p.sm2 / total, maternal_genetic_rg(p));
    r.h2_se = Eigen::VectorXd::Constant(3, MULTI_REML_NA_SE);
    if (se.ok && se.ratio_se.size() == 3) r.h2_se = se.ratio_se;
    r.total_h2 = (p.sa2 + p.sm2) / total;
    r.total_h2_se = se.ok ? se.h2m2_se : MULTI_REML_NA_SE;
    r.converged = fit.converged;
    r.iterations = fit.iterations;
    // The caller's logL, not the one held in fit: it belongs to the projected final point that p
    // describes.
    r.logL = logL;
    r.component_names = settings.component_names;
    r.method_label = std::string("AI-REML-Dogleg correlated, FULL Ainv + Za + Zm [") +
                     (backend == MME_BACKEND_PCG ? "pcg/slq]" : "ldlt]");
    // The two branches meet at a total of 1e-5, where 1e-5 * 1e-5 = 1e-10, so the floor does not
    // jump there. A total of 100 gives a floor of 0.001.
    const double floor = total > 9.999999999999999e-06 ? 1e-5 * total : 1e-10;
    // The same 0.999 bound as in the model's step scale: with sa2 = 4 and sm2 = 1, the flag is set
    // from |sam| = 1.998 on.
    const bool sam_at_bound = std::abs(p.sam) >= 0.999 * std::sqrt(std::max(p.sa2 * p.sm2, 1e-30));
    r.boundary_flags = (Eigen::VectorXi(4) << (p.sa2 <= floor), (p.sm2 <= floor), sam_at_bound, (p.se2 <= floor))
                           .finished();
    r.boundary = r.boundary_flags.sum() > 0;
    r.trace = fit.trace;
    if (!fit.converged)
        r.warnings.push_back(
            "REML did not satisfy convergence criteria; direct/maternal covariance estimates should be interpreted "
            "cautiously.");
    r.warnings.insert(r.warnings.end(), settings.data_warnings.begin(), settings.data_warnings.end());
    return r;
}

MaternalGeneticMMEFit fit_maternal_genetic_corr_mme(const SpMat& Ainv, SparseInverseSolver& Asolver,
                                                    const DataPackRepeat1& records, const MaternalGeneticMMEData& data,
                                                    CSolver& C, const MaternalGeneticMMESettings& settings,
                                                    Logger& log) {
    const DataPackRepeat1& pack = data.pack;
    // Standardised like the pack, so the projections and the active threshold below are on the
    // scale of the fit.
    const double Vy = pack.var_y;
    const double s2 = data.units.variance(1.0);
    const int probes = std::max(5, settings.hutch_probes);
    // The one-way analysis of variance scales with the trait: its start (and
    // its log lines) in the trait's units, divided into the fit's.
    const ParamsRepeat1 repeat_start = init_params_repeat1(records, log);
    MaternalGeneticCovarianceParams start;
    start.sa2 = std::max(1e-12, repeat_start.sa2 / s2);
    // The second index of the pack is the dam, so the repeat model's second variance serves as the
    // start of the maternal one.
    start.sm2 = std::max(1e-12, repeat_start.spe2 / s2);
    // The start analysis gives no covariance; the grid below tries both signs.
    start.sam = 0.0;
    start.se2 = std::max(1e-12, repeat_start.se2 / s2);
    start = mg_project(start, Vy);
    const MaternalGeneticCovarianceParams best =
        pick_maternal_genetic_corr_start(start, Vy, [&](const MaternalGeneticCovarianceParams& p, double& logL) {
            // Only logL is compared, so P y is not asked for. Each candidate sets C up anew, which
            // leaves the solver at whichever point was tried last.
            const EvalResMaternalGeneticCorr e = eval_reml_maternal_genetic_corr(Ainv, pack, p, C, false);
            logL = e.logL;
            return e.ok;
        });

    const MultiREMLFitState scaled_fit =
        run_maternal_genetic_corr_reml_dogleg(settings.trace_mode, Ainv, Asolver, pack, best, C, settings.max_iter,
                                              probes, repeat1_active_threshold(Vy), log);
    if (!scaled_fit.ok) throw NumericalFailure("Initial maternal-genetic eval failed.");

    MaternalGeneticCovarianceParams final_point;
    if (scaled_fit.sigma.size() >= 4) final_point = maternal_genetic_params(scaled_fit.sigma.head(4));
    // Projected again because the point evaluated, reported and used for the standard errors must
    // be one and the same positive-definite point.
    final_point = mg_project(final_point, Vy);
    // Run again rather than taken from the driver: the score and AI below need both P y and C at
    // exactly this point.
    const EvalResMaternalGeneticCorr E = eval_reml_maternal_genetic_corr(Ainv, pack, final_point, C, true);
    if (!E.ok) throw NumericalFailure("Final maternal-genetic eval failed.");

    // Kept apart from scaled_fit, whose sigma had to be read in the fit's units above.
    const MultiREMLFitState fit = mg_fit_in_units(scaled_fit, data.units);
    log << MG_TABLE_HEAD << MG_TABLE_RULE << "\n";
    log_maternal_genetic_corr_trace(log, fit, maternal_genetic_rg);
    if (fit.converged)
        log << "\n✓ Converged at iteration " << fit.iterations << " (dogleg trust-region criteria)\n";
    else
        log << "\n⚠️  Maternal-genetic covariance REML did not satisfy convergence criteria after " << fit.iterations
            << " iterations.\n";

    // No retry here: without standard errors the estimates still stand.
    Eigen::VectorXd score;
    Eigen::MatrixXd AI;
    // Stays not ok when the dispatch fails or AI is not 4 x 4, and the result record then shows
    // missing standard errors.
    MaternalGeneticCovarianceSEPack se;
    if (compute_score_AI_maternal_genetic_corr_dispatch(settings.trace_mode, Ainv, Asolver, pack, final_point, C, E.Py,
                                                        probes, MATERNAL_GENETIC_CORR_FLOOR_FRACTION, score, AI) &&
        AI.rows() == 4 && AI.cols() == 4)
        se = compute_se_maternal_genetic_covariance_dense(AI, final_point);
    // Must come before the record is built, which copies these values unchanged next to parameters
    // in the trait's units.
    if (se.ok) se.se *= s2;  // the ratios' SEs are the same in any units

    MaternalGeneticMMEFit out;
    out.params = mg_scaled(final_point, s2);
    out.result = maternal_genetic_corr_result_record(out.params, se, fit, data.units.logL(E.logL), C.backend, settings);
    return out;
}

MaternalGeneticMMEPrediction predict_maternal_genetic_corr_mme(const SpMat& Ainv, const MaternalGeneticMMEData& data,
                                                               const MaternalGeneticCovarianceParams& params,
                                                               CSolver& C, bool with_reliability, Logger& log) {
    const DataPackRepeat1& pack = data.pack;
    const TraitScale& units = data.units;
    const double s2 = units.variance(1.0);
    // Back onto the pack's scale: with s^2 = 25, an sa2 of 5 becomes 0.2. Solving at params
    // unscaled would weigh the standardised records against variances of another scale.
    const MaternalGeneticCovarianceParams at = mg_scaled(params, 1.0 / s2);
    MaternalGeneticMMEPrediction out;
    // Comes before the reliabilities, which take C as this solve leaves it.
    out.blup = solve_blup_maternal_genetic_corr(Ainv, pack, at, C);
    if (!out.blup.ok) throw NumericalFailure("Maternal-genetic BLUP solve failed.");
    out.blup.beta = units.beta(out.blup.beta);
    // Effects are linear in the trait and scale by s, prediction error variances by s^2: with s =
    // 5, an EBV of 0.4 becomes 2 and a PEV of 0.1 becomes 2.5.
    out.blup.ebv_direct *= units.s;
    out.blup.ebv_maternal *= units.s;
    out.beta_cov_scale = s2;
    if (with_reliability) {
        // Reliabilities are ratios of the fit's variances; PEVs go back to the trait's units.
        out.reliability = computeMMEMaternalGeneticReliability(
            C, pack.p, pack.N, at.sa2, at.sm2, log, mg_run_point(at),
            C.backend == MME_BACKEND_PCG ? &out.inverse : nullptr);
        // A failure here is only logged, since the effects already solved stand without their
        // reliabilities.
        if (out.reliability.ok) {
            out.reliability.pev_genetic *= s2;
            out.reliability.pev_second *= s2;
        } else {
            log << "⚠️  Reliability requested but could not be calculated; "
                << "maternal-genetic EBV file will omit PEV/Reliability.\n";
        }
    }
    // Copied after the conversions above, so the effects and their sum are in the trait's units
    // too.
    out.effects.fixed_effects = out.blup.beta;
    out.effects.component_ebv = {out.blup.ebv_direct, out.blup.ebv_maternal};
    out.effects.total_ebv = out.blup.ebv_direct + out.blup.ebv_maternal;
    return out;
}

}  // namespace quennix
