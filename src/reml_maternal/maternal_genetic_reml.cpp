/*
 * Estimates sa2, sm2, sam and se2 by AI-REML and turns the fit into shares, standard errors,
 * boundary flags and warnings. The entry point checks its inputs, standardises the trait, builds
 * one evaluator over the direct, maternal and cross kernels, chooses a start and hands the shared
 * driver three callbacks: evaluation, step phase and observer. The phase leaves its capped step in
 * a local that the observer reads for a stop test, and the observer keeps the latest AI matrix for
 * the standard errors. Variances go back to the trait's units only in the log lines and the
 * result.
 */
#include "reml_maternal/maternal_genetic_reml.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <stdexcept>
#include <utility>

#include "core/errors.h"
#include "core/run_log.h"
#include "numerics/frobenius.h"
#include "numerics/jitter.h"
#include "numerics/line_search.h"
#include "numerics/logdet.h"
#include "numerics/reml_driver.h"
#include "numerics/trait_scale.h"
#include "report/result_header.h"
#include "reml_multi/exact_evaluation.h"
#include "reml_multi/he_start.h"
#include "reml_multi/trait_units.h"

namespace quennix {

namespace {

constexpr double RELATIVE_FLOOR = 1e-8;    // of the projection, times Var(y)
constexpr double START_FLOOR = 1e-12;      // HE start values not above it are raised to it
// Zero comes first and a later candidate must be strictly better, so a tie keeps the earlier
// entry.
constexpr double START_CORRELATIONS[] = {0.0, 0.25, -0.25, 0.5, -0.5};
// Also a lower bound on the driver's iteration limit: a caller's maxIter of 1 still allows 3.
constexpr int MIN_ITERATIONS = 3;
constexpr double STEP_CAP = 2.0;           // largest relative change of a variance in one full step
constexpr double CHANGE_FLOOR = 1e-12;     // denominators of the step cap
constexpr int TRIALS = 11;                 // step fractions 1, 1/2, ..., 1/1024
constexpr double ACCEPT_SLACK = 1e-8;
constexpr double LOGL_TOL = 1e-6;
constexpr int SMALL_CHANGES = 3;
constexpr int STEP_TEST_FROM = 5;
constexpr double STEP_TOL = 1e-7;
constexpr double CORRELATION_BOUNDARY = 0.995;

const char* const SCORE_AI_FAILURE = "Maternal-genetic covariance AI-REML failed to evaluate score/AI";
const char* const CORRELATION_WARNING =
    "Direct-maternal genetic correlation is close to +/-1; the 2x2 genetic covariance block is near a boundary.";
const char* const SHARE_NOTE =
    "h2/m2/e2 are reported as simple variance shares based on sa2 + sm2 + se2; the covariance term sigma_am is "
    "reported separately as DirectMaternalCov and r_am.";

// Shapes are tested before values. A design with as many columns as records is refused because
// nothing would be left to estimate the variances from: with n = 10, 9 columns pass and 10 throw.
void check_inputs(const Eigen::MatrixXd& Kd, const Eigen::MatrixXd& Km, const Eigen::MatrixXd& Kc,
                  const Eigen::MatrixXd& X, const Eigen::VectorXd& y) {
    const Eigen::Index n = y.size();
    const char* who = "Maternal-genetic covariance AI-REML: ";
    if (n < 2 || X.rows() != n || X.cols() < 1 || X.cols() >= n)
        throw std::runtime_error(std::string(who) + "invalid dimensions");
    for (const Eigen::MatrixXd* K : {&Kd, &Km, &Kc})
        if (K->rows() != n || K->cols() != n) throw std::runtime_error(std::string(who) + "kinship dimension mismatch");
    if (!y.allFinite() || !X.allFinite()) throw std::runtime_error(std::string(who) + "records are not finite");
    for (const Eigen::MatrixXd* K : {&Kd, &Km, &Kc})
        if (!K->allFinite()) throw std::runtime_error(std::string(who) + "a record-level kernel is not finite");
}

void log_banner(Logger& log) {
    const std::string rule(96, '=');
    log << "\n" << rule << "\n🚀 Maternal-genetic correlated AI-REML (dense Cholesky)\n" << rule << "\n\n"
        << "Model:\n"
        << "  y = Xb + Za*a + Zm*m + e\n"
        << "  Var([a,m]) = A ⊗ [[sa2, sam], [sam, sm2]]\n"
        << "  Var(e) = I * se2\n\n";
}

// Kernels whose correlation is close to 1 carry nearly the same information, so their variances
// are hard to tell apart; these lines let a reader see that before the fit.
void log_kernel_diagnostics(Logger& log, const Eigen::MatrixXd& Kd, const Eigen::MatrixXd& Km,
                            const Eigen::MatrixXd& Kcs) {
    log << "Kernel diagnostics:\n"
        << "  corr(K_direct, K_maternal) = " << formatResultNumber(centered_frobenius_corr(Kd, Km)) << "\n"
        << "  corr(K_direct, K_cov) = " << formatResultNumber(centered_frobenius_corr(Kd, Kcs)) << "\n"
        << "  corr(K_maternal, K_cov) = " << formatResultNumber(centered_frobenius_corr(Km, Kcs)) << "\n\n";
}

void log_table_head(Logger& log) {
    const std::string rule(112, '-');
    log << "AI-REML iterations:\n\n" << rule << "\n"
        << std::setw(6) << "Iter" << std::setw(16) << "LogL" << std::setw(12) << "sa2" << std::setw(12) << "sm2"
        << std::setw(12) << "sam" << std::setw(12) << "se2" << std::setw(10) << "r_am" << std::setw(12) << "dLogL"
        << std::setw(10) << "step" << "\n"
        << rule << "\n";
}

// One row in the trait's units: the point the iteration started from, the
// change it made and the fraction it took ("-" in the first iteration).
void log_row(Logger& log, const RemlIterationReport& r, const TraitScale& units) {
    // The parameters are unpacked from the standardised fit. The variances and sam share the
    // factor s2, r_am is a ratio and needs none, and the log-likelihood has its own conversion in
    // units.logL.
    const MaternalGeneticCovarianceParams at = maternal_genetic_params(r.start.sigma);
    const double s2 = units.variance(1.0);
    log << std::setw(6) << r.start.iter << std::setw(16) << formatResultNumber(units.logL(r.start.E.logL))
        << std::setw(12) << formatResultNumber(s2 * at.sa2) << std::setw(12) << formatResultNumber(s2 * at.sm2)
        << std::setw(12) << formatResultNumber(s2 * at.sam) << std::setw(12) << formatResultNumber(s2 * at.se2)
        << std::setw(10) << formatResultNumber(maternal_genetic_rg(at));
    if (r.start.iter == 1) {
        log << std::setw(12) << "-" << std::setw(10) << "-";
    } else {
        // The step phase sets logL and nr_frac only for an accepted step, so a rejected one prints
        // 0 for both instead of reading them.
        const bool moved = r.outcome.accepted;
        log << std::setw(12) << formatResultNumber(moved ? r.outcome.logL - r.start.E.logL : 0.0) << std::setw(10)
            << formatResultNumber(moved ? r.outcome.nr_frac : 0.0);
    }
    log << "\n";
}

}  // namespace

std::vector<std::string> maternal_genetic_incidence_warnings(std::int64_t valid_dam_rows, std::int64_t distinct_dams,
                                                             std::int64_t zero_incidence_rows) {
    std::vector<std::string> warnings;
    // The branches exclude each other and run from worst to mildest: 0 valid rows gives the first
    // text, 4 distinct dams the second, 19 the third and 20 none.
    if (valid_dam_rows == 0)
        warnings.emplace_back(
            "No valid dam incidence remained after filtering; maternal genetic variance is not identifiable and may "
            "collapse to the boundary.");
    else if (distinct_dams <= 4)
        warnings.emplace_back(
            "Very few distinct dams remain after filtering (<5); maternal genetic variance will be weakly identified.");
    else if (distinct_dams <= 19)
        warnings.emplace_back(
            "Only a limited number of distinct dams remain after filtering (<20); maternal genetic SEs may be large.");
    // Tested on its own, so this count can follow one of the dam warnings above.
    if (zero_incidence_rows > 0)
        warnings.push_back(std::to_string(zero_incidence_rows) +
                           " records have zero maternal-genetic incidence (missing/unknown dam); those rows inform "
                           "only direct genetic and residual terms.");
    return warnings;
}

// Inverts AI to get the sampling covariance C of the four estimates, then carries C over to the
// ratios through their gradients. Every early return leaves ok false and the vectors empty, so
// callers must test ok before reading them.
MaternalGeneticCovarianceSEPack compute_se_maternal_genetic_covariance_dense(const Eigen::MatrixXd& AI,
                                                                           const MaternalGeneticCovarianceParams& p) {
    MaternalGeneticCovarianceSEPack pack;
    if (AI.rows() != 4 || AI.cols() != 4 || !AI.allFinite()) return pack;
    const Eigen::LDLT<Eigen::MatrixXd> ldlt(AI);
    if (!ldlt_factor_ok(ldlt)) return pack;
    const Eigen::Matrix4d C = ldlt.solve(Eigen::MatrixXd::Identity(4, 4));
    if (!C.allFinite()) return pack;
    // Rounding can leave a tiny negative diagonal entry; raising it to 0 keeps the square root
    // from giving NaN.
    pack.se = C.diagonal().cwiseMax(0.0).cwiseSqrt();

    const double T = p.sa2 + p.sm2 + p.se2;
    const double D = T * T + 1e-30;
    const double r = maternal_genetic_rg(p);
    // Gradients of the shares in the order sa2, sm2, sam, se2, by the quotient rule; the sam entry
    // is 0 because T leaves sam out. With sa2 = 0.3, sm2 = 0.1 and se2 = 0.6, T is 1, g_h2 is
    // (0.7, -0.3, 0, -0.3) and g_sum is (0.6, 0.6, 0, -0.4).
    const Eigen::Vector4d g_h2((p.sm2 + p.se2) / D, -p.sa2 / D, 0.0, -p.sa2 / D);
    const Eigen::Vector4d g_m2(-p.sm2 / D, (p.sa2 + p.se2) / D, 0.0, -p.sm2 / D);
    const Eigen::Vector4d g_sum(p.se2 / D, p.se2 / D, 0.0, -(p.sa2 + p.sm2) / D);
    // r_am = sam / sqrt(sa2 * sm2), so its slope in each genetic variance is -r / (2 * variance),
    // and se2 has no part in it. The 1e-30 floors prevent a division by zero when a variance has
    // collapsed.
    const Eigen::Vector4d g_r(-r / (2.0 * std::max(p.sa2, 1e-30)), -r / (2.0 * std::max(p.sm2, 1e-30)),
                              1.0 / std::sqrt(std::max(p.sa2 * p.sm2, 1e-30)), 0.0);
    // Delta method: the variance of a ratio is g'Cg, raised to 0 if rounding makes it negative.
    auto se_of = [&C](const Eigen::Vector4d& g) { return std::sqrt(std::max(g.dot(C * g), 0.0)); };
    pack.ratio_se = (Eigen::VectorXd(3) << se_of(g_h2), se_of(g_m2), se_of(g_r)).finished();
    pack.h2m2_se = se_of(g_sum);
    pack.ok = true;
    return pack;
}

MultiComponentREMLResult estimateVarianceByREML_MaternalGeneticCovarianceDense(
    const Eigen::MatrixXd& Kd, const Eigen::MatrixXd& Km, const Eigen::MatrixXd& Kc, const Eigen::MatrixXd& X,
    const Eigen::VectorXd& y, const std::vector<std::string>& names, Logger& log, int maxIter) {
    check_inputs(Kd, Km, Kc, X, y);
    // The fit works on the standardised trait: REML sees y only through Py, so
    // only the units change, and the floors, slack and tolerances below mean
    // the same whatever units the trait is in.
    MultiREMLUnits units;
    units.trait = standardise_trait(X, y);
    units.kernel_scale = (Eigen::VectorXd(2) << kernel_mean_diagonal_scale(Kd), kernel_mean_diagonal_scale(Km)).finished();
    const TraitScale& ts = units.trait;
    const Eigen::VectorXd& ys = ts.y;
    const double Vy = computeVariance_fast(ys);
    // Written as a negated comparison so that a NaN variance is refused along with zero.
    if (!(Vy > 0.0) || !std::isfinite(Vy))
        throw std::runtime_error("Maternal-genetic covariance AI-REML: the trait has no variance left after the "
                                 "fixed effects");
    // Every point that is scored or accepted in this function passes through this projection, so
    // the start grid and the line search work on the same feasible set.
    auto project = [Vy](MaternalGeneticCovarianceParams p) {
        return enforce_pd_params_maternal_genetic_covariance(p, RELATIVE_FLOOR, Vy);
    };
    auto project_sigma = [&project](const Eigen::VectorXd& sigma) {
        return maternal_genetic_sigma(project(maternal_genetic_params(sigma)));
    };

    log_banner(log);
    const Eigen::MatrixXd Kcs = maternal_genetic_cross_sum(Kc);  // once per fit
    log_kernel_diagnostics(log, Kd, Km, Kcs);
    // The kernel order fixes the parameter order: Kd with sa2, Km with sm2, Kcs with sam, and the
    // residual last. The evaluator is given addresses, so Kcs has to stay alive, and unchanged, as
    // long as the evaluator is used.
    MultiREMLExactEvaluator evaluator({&Kd, &Km, &Kcs}, X, ys);

    // Start: HE over [Kd, Km] without sam, then the best of a few correlations.
    const std::vector<std::string> he_names = {names.empty() ? std::string("Genetic") : names[0],
                                               names.size() < 2 ? std::string("MaternalGenetic") : names[1]};
    const Eigen::VectorXd he = init_multi_reml_he({&Kd, &Km}, X, ys, Vy, he_names, log, nullptr,
                                                  MULTI_REML_HE_GUARD_THRESHOLD, MULTI_REML_HE_PAIR_CAP,
                                                  MULTI_REML_HE_PAIR_SEED, &units);
    MaternalGeneticCovarianceParams base;
    // The HE vector has no sam entry, so index 2 here is the residual, not the covariance. The
    // comparison sends negative and NaN estimates to the floor alike; std::max with the estimate
    // as first argument would let a NaN through.
    base.sa2 = he[0] > START_FLOOR ? he[0] : START_FLOOR;
    base.sm2 = he[1] > START_FLOOR ? he[1] : START_FLOOR;
    base.se2 = he[2] > START_FLOOR ? he[2] : START_FLOOR;
    base = project(base);
    MaternalGeneticCovarianceParams start = base;
    double best = -std::numeric_limits<double>::infinity();
    bool any = false;
    for (const double r : START_CORRELATIONS) {
        MaternalGeneticCovarianceParams candidate = base;
        // Turns a correlation into a covariance at the base variances: with sa2 = 0.4, sm2 = 0.1
        // and r = -0.5, sam is -0.5 * 0.2 = -0.1.
        candidate.sam = r * std::sqrt(std::max(base.sa2 * base.sm2, 1e-30));
        candidate = project(candidate);
        const MultiREMLEvalCommon e = evaluator(maternal_genetic_sigma(candidate), false);
        // A candidate that cannot be evaluated is passed over. If that happens to all five, start
        // stays at the projected HE values.
        if (!e.ok || !std::isfinite(e.logL)) continue;
        if (!any || e.logL > best) {
            best = e.logL;
            start = candidate;
            any = true;
        }
    }
    const double s2 = ts.variance(1.0);
    log << "Initial values:\n"
        << "  sa2=" << formatResultNumber(s2 * start.sa2) << ", sm2=" << formatResultNumber(s2 * start.sm2)
        << ", sam=" << formatResultNumber(s2 * start.sam) << ", se2=" << formatResultNumber(s2 * start.se2)
        << ", r_am=" << formatResultNumber(maternal_genetic_rg(start)) << "\n\n";
    log_table_head(log);

    // A failure matters only when AI is wanted, because no step can be formed without it. A point
    // scored for its log-likelihood alone returns its failed state to the caller instead of
    // throwing. The AI is altered in place before the driver receives it.
    const RemlEvaluator evaluate = [&evaluator](const Eigen::VectorXd& sigma, bool want_ai, int) {
        MultiREMLEvalCommon e = evaluator(sigma, want_ai);
        if (want_ai) {
            if (!e.ok) throw NumericalFailure(SCORE_AI_FAILURE);
            maternal_genetic_ai_ridge(e.ai);
        }
        return e;
    };

    Eigen::VectorXd capped_step;  // the full step of the current iteration, after the cap
    const RemlStepPhase phase = [&](const RemlIterationStart& it) {
        Eigen::VectorXd delta = it.newton;
        double rho = 0.0;
        // The cap looks at the three variances and skips index 2, since sam may be zero or
        // negative and gives no sensible relative change.
        for (const int k : {0, 1, 3}) rho = std::max(rho, std::fabs(delta[k]) / std::max(it.sigma[k], CHANGE_FLOOR));
        // The whole vector is scaled, sam included, so the direction of the step is kept. If sa2 =
        // 0.2 has a step of 0.8, rho is 4 and every entry is halved, which brings that step to
        // 0.4.
        if (rho > STEP_CAP) delta *= STEP_CAP / rho;
        capped_step = delta;
        LineSearchSettings halving;
        halving.fractions = TRIALS;
        halving.slack = ACCEPT_SLACK;
        // Each trial is projected before it is scored, so the search compares log-likelihoods of
        // feasible points.
        const RemlTrialFn trial = [&](const Eigen::VectorXd& sigma, double& logL) {
            return it.trial(project_sigma(sigma), logL);
        };
        const LineSearchResult ls = backtracking_line_search(it.sigma, delta, it.floors, it.E.logL, 0.0, halving, trial);
        RemlStepOutcome out;
        out.accepted = ls.accepted;
        if (ls.accepted) {
            // The score in ls.logL was taken at the projected trial, so the same projection is
            // applied here to keep sigma and logL a matching pair.
            out.sigma = project_sigma(ls.sigma);
            out.logL = ls.logL;
            out.nr_frac = ls.fraction;
            out.shown_step = ls.fraction;
        }
        return out;
    };

    int small_changes = 0;
    Eigen::MatrixXd last_ai;
    const RemlObserver observer = [&](const RemlIterationReport& r) {
        // Overwritten at each report, so after the run it holds the AI from the start of the last
        // reported iteration.
        last_ai = r.start.E.ai;
        log_row(log, r, ts);
        const int k = r.start.iter;
        // A rejected step ends the run without convergence from iteration 3 on; before that the
        // driver's rules apply, which are set below to continue. The count of small changes is
        // left as it was.
        if (!r.outcome.accepted) return k >= MIN_ITERATIONS ? RemlVerdict::Stop : RemlVerdict::FollowRules;
        // Relative change: at a logL of -500 a gain of 0.0004 gives 8e-7 and counts, while 0.001
        // gives 2e-6 and sets the count back to 0.
        const double change = std::fabs(r.outcome.logL - r.start.E.logL) / (std::fabs(r.start.E.logL) + 1e-12);
        small_changes = change < LOGL_TOL ? small_changes + 1 : 0;
        if (k >= MIN_ITERATIONS && small_changes >= SMALL_CHANGES) return RemlVerdict::Converged;
        // Uses the step before any halving, so a step that the search cut short is not mistaken
        // for a vanishing one. Vy in the denominator keeps the ratio finite when sigma is close to
        // zero.
        if (k >= STEP_TEST_FROM && capped_step.norm() / (r.outcome.sigma.norm() + Vy) < STEP_TOL)
            return RemlVerdict::Converged;
        return RemlVerdict::FollowRules;
    };

    RemlDriverSettings settings;
    settings.max_iter = std::max(maxIter, MIN_ITERATIONS);
    settings.min_iterations = MIN_ITERATIONS;
    settings.Vp = Vy;
    const double f = std::max(RELATIVE_FLOOR * std::max(Vy, 1e-12), 1e-12);
    // In parameter order; sam has no lower floor because a covariance may be negative, and the
    // projection limits it instead. With Vy = 1, f is 1e-8, so the genetic variances get 1e-9 and
    // the residual 1e-8.
    settings.floors = (Eigen::VectorXd(4) << 0.1 * f, 0.1 * f, -std::numeric_limits<double>::infinity(), f).finished();
    // The start has already been projected in the grid.
    settings.clamp_start = false;
    settings.on_failed_start = FailedEvaluation::Stop;
    settings.stop.logl_tol = 0.0;  // the observer holds the model's rules
    settings.stop.on_rejected = RejectedStep::Continue;
    settings.final_evaluation = false;
    const RemlDriverState fit =
        run_reml_driver(evaluate, maternal_genetic_sigma(start), "HE + correlation grid", settings, phase, observer);
    if (!fit.ok) throw NumericalFailure(SCORE_AI_FAILURE);

    if (fit.converged)
        log << "✓ Converged: relative LogL change < 1e-06\n";
    else
        log << "⚠️  Maternal-genetic covariance REML reached the stopping rule before strict convergence.\n";
    log << std::string(112, '=') << "\n";

    const MaternalGeneticCovarianceParams at = maternal_genetic_params(fit.sigma);
    // With the final evaluation switched off, the standard errors rest on the AI of the last
    // reported iteration, while the ratios and their gradients are taken at the fitted point.
    const MaternalGeneticCovarianceSEPack pack = compute_se_maternal_genetic_covariance_dense(last_ai, at);
    const double T = std::max(at.sa2 + at.sm2 + at.se2, 1e-30);
    const double r_am = maternal_genetic_rg(at);
    // A variance counts as being at the boundary below 1e-5 of the total: with T = 2, tau is 2e-5.
    // For a total of 1e-5 or less the fixed value 1e-10 takes over.
    const double tau = T > 1e-5 ? 1e-5 * T : 1e-10;

    MultiComponentREMLResult result;
    // The parameters and their standard errors are linear in s2; the shares and r_am below have no
    // units and stay unscaled.
    result.sigma = s2 * fit.sigma;
    result.sigma_se = pack.ok && pack.se.size() == 4 ? Eigen::VectorXd(s2 * pack.se)
                                                      : Eigen::VectorXd::Constant(4, MULTI_REML_NA_SE);
    result.h2 = (Eigen::VectorXd(3) << at.sa2 / T, at.sm2 / T, r_am).finished();
    result.h2_se = pack.ok && pack.ratio_se.size() == 3 ? pack.ratio_se : Eigen::VectorXd::Constant(3, MULTI_REML_NA_SE);
    result.total_h2 = (at.sa2 + at.sm2) / T;
    result.total_h2_se = pack.ok ? pack.h2m2_se : MULTI_REML_NA_SE;
    result.converged = fit.converged;
    result.iterations = fit.iterations;
    result.logL = ts.logL(fit.logL);
    result.component_names = {he_names[0], he_names[1], "DirectMaternalCov"};
    result.method = KnownRemlMethod::CorrelatedExactAi;
    // Index 2 flags the correlation, not the size of sam, since a covariance near zero is an
    // ordinary value.
    result.boundary_flags = (Eigen::VectorXi(4) << (at.sa2 <= tau), (at.sm2 <= tau),
                             (std::fabs(r_am) >= CORRELATION_BOUNDARY), (at.se2 <= tau))
                                .finished();
    result.boundary = result.boundary_flags.sum() > 0;
    if (std::fabs(r_am) >= CORRELATION_BOUNDARY) result.warnings.emplace_back(CORRELATION_WARNING);
    result.warnings.emplace_back(SHARE_NOTE);
    return result;
}

}  // namespace quennix
