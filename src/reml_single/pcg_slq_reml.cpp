#include "reml_single/pcg_slq_reml.h"

#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/number_text.h"
#include "numerics/logdet.h"
#include "numerics/reml_step_support.h"
#include "reml_single/dense_inputs.h"
#include "reml_single/dense_reml_driver.h"
#include "reml_single/dense_single_result.h"
#include "reml_single/spectral_scheme.h"
#include "reml_single/he_start.h"
#include "reml_single/pcg_slq_derivatives.h"

namespace quennix {

namespace {

// Convergence is declared from this iteration on.
constexpr int FIRST_CONVERGENCE_ITERATION = 5;
constexpr double REL_LL_TOL = 1e-6;
constexpr double SCORE_SQUARED_TOL = 1e-8;  // |score| < 1e-4
constexpr int PCG_SLQ_LINE_SEARCH_TRIES = 6;
constexpr double PCG_SLQ_LINE_SEARCH_SLACK = 1e-8;
// A falling variance keeps 1 % of its distance to the floor; one already as
// near it as the driver holds variances is projected onto it.
constexpr double PCG_SLQ_FLOOR_APPROACH = 0.99;

using detail::fixed_text;
using detail::general_text;
using detail::scientific_text;

// The stream's default notation (six significant digits), never the stream's state.
std::string plain(double x) { return general_text(x, 6); }

std::string right(const std::string& text, std::size_t width) {
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

double h2_of(const VariancePair& pair) { return pair.sa2 / (pair.sa2 + pair.se2); }

std::string step_method_line(int step_method) {
    std::string name;
    switch (step_method) {
        case STEP_LINE_SEARCH: name = "line-search"; break;
        case STEP_DOGLEG: name = "dogleg"; break;
        case STEP_MULTI_TRY: name = "multi-try"; break;
        case STEP_AI_HALVING: name = "ai-halving"; break;
        case STEP_GCTA_AI: name = "gcta-ai"; break;
        default: name = "default"; break;
    }
    return "Step method: " + name +
           (step_method == STEP_DOGLEG ? " (trust-region dogleg with line-search fallback)"
                                       : " (backtracking line search)");
}

std::string precision_line(ComputePrecision precision, bool double_kinship) {
    const bool float32 = precision == PRECISION_FLOAT32;
    return std::string("Compute precision: ") + (float32 ? "float32" : "float64") +
           (double_kinship && !float32 ? " kernel matvec and REML optimizer/scalars"
                                       : " kernel matvec; REML optimizer/scalars remain float64");
}

// Haseman-Elston start values, or 0.3 and 0.7 times var(y) when the regression
// fails or gives a component that is not positive.
template <typename KMatrix>
VariancePair he_start(const KMatrix& K, const Eigen::MatrixXd& X, const Eigen::VectorXd& y, std::ostream& out,
                      const TraitScale& units) {
    try {
        const HE_result he = HE_regression_fast_impl(K, X, y);
        if (!(he.sigma_e2 > 0.0 && he.sigma_a2 > 0.0)) throw std::runtime_error("non-finite HE estimates");
        const VariancePair pair{he.sigma_a2, he.sigma_e2};
        out << "📊 PCG-SLQ HE initial values: sa2=" << plain(units.variance(pair.sa2))
            << ", se2=" << plain(units.variance(pair.se2))
            << ", h2=" << plain(h2_of(pair)) << "\n";
        return pair;
    } catch (const std::exception& e) {
        const double v = computeVariance_fast(y);
        out << "⚠️  PCG-SLQ HE initialization failed: " << e.what() << "; fallback to 0.3/0.7 var(y)\n";
        return {0.3 * v, 0.7 * v};
    }
}

void check_inputs(Eigen::Index k_rows, Eigen::Index k_cols, const Eigen::MatrixXd& X, const Eigen::VectorXd& y) {
    const Eigen::Index n = k_rows;
    if (k_cols != n || X.rows() != n || y.size() != n) throw std::runtime_error("Tolvary_PCG_SLQ: dimension mismatch");
    if (X.cols() <= 0) throw std::runtime_error("Tolvary_PCG_SLQ: p<=0 not supported");
    // No residual degrees of freedom, values that are not finite, or a response
    // with nothing to partition: refused before anything is printed.
    check_dense_single_trait_inputs(k_rows, k_cols, X, y, "Tolvary_PCG_SLQ");
}

void print_result_box(std::ostream& out, const VariancePair& pair, const PcgSlqStandardErrors& se,
                      const TraitScale& units) {
    const std::string equals(67, '='), dashes(67, '-');
    out << equals << "\n"
        << "             REML Variance Component Estimates (Quennix PCG-SLQ)\n"
        << equals << "\n"
        << "Component             Estimate          SE\n"
        << dashes << "\n"
        << "Genetic(sa2)          " << right(fixed_text(units.variance(pair.sa2), 6), 10) << "       "
        << fixed_text(units.variance(se.se_sa2), 3)
        << "\n"
        << "Residual(se2)         " << right(fixed_text(units.variance(pair.se2), 6), 10) << "       "
        << fixed_text(units.variance(se.se_se2), 3)
        << "\n"
        << dashes << "\n"
        << "Heritability            " << right(fixed_text(h2_of(pair), 4), 8) << "       "
        << fixed_text(se.se_h2, 3) << "\n"
        << equals << "\n";
}

enum class Ending { NOT_CONVERGED, CONVERGED_BY_LOGLIK, CONVERGED_BY_SCORE };

// A variance the driver has freed (its score points up) while it is still within
// the hold threshold of its floor, but which the joint Newton step takes further
// down, stays where it is for this step, and the Newton step is taken in the
// others alone. The trust region measures steps relative to the variances'
// sizes: left free, that variance (1e-10 of var(y)) would fill the whole radius
// and leave the others a negligible step, which then passes for convergence
// (at h2 = 1 the dogleg stopped 2.8 % short in sa2 so).
void project_off_the_floor(const RemlIterationStart& at, std::vector<int>& free, Eigen::VectorXd& newton) {
    std::vector<int> kept;
    for (int i : free)
        if (!(newton[i] < 0.0 && at.sigma[i] <= DENSE_HOLD_OVER_FLOOR * at.floors[i])) kept.push_back(i);
    if (kept.size() == free.size() || kept.empty()) return;
    const Eigen::Index f = static_cast<Eigen::Index>(kept.size());
    Eigen::MatrixXd ai(f, f);
    Eigen::VectorXd score(f), delta;
    for (Eigen::Index r = 0; r < f; ++r) {
        score[r] = at.E.score[kept[r]];
        for (Eigen::Index c = 0; c < f; ++c) ai(r, c) = at.E.ai(kept[r], kept[c]);
    }
    if (!solve_ridged_newton(ai, score, delta)) return;
    free = std::move(kept);
    newton = scatter_free(free, delta, at.sigma.size());
}

// The method around the shared driver: its evaluations (keeping the pieces of
// the current pair and of the latest trial), its step phase (the trust region
// keeping 1 % of a falling component, with its line search as fallback, or the
// line search alone), and its table rows and stop rules from the observer.
class PcgSlqLoop {
public:
    PcgSlqLoop(PcgSlqFit& fit, int step_method, std::ostream& out, const TraitScale& units)
        : fit_(fit), dogleg_(step_method == STEP_DOGLEG), out_(out), units_(units) {}

    RemlEvaluation evaluation(const Eigen::VectorXd& sigma, bool want_ai) {
        RemlEvaluation e;
        if (!want_ai) {
            trial_pair_ = {sigma[0], sigma[1]};
            trial_ = evaluate_trial(fit_, sigma[0], sigma[1]);
            e.ok = trial_.ok;
            e.logL = trial_.logL;
            return e;
        }
        fit_.pcg_iters_total = 0;
        current_ = evaluate_current_pair(fit_, VariancePair{sigma[0], sigma[1]});
        e.ok = true;
        e.logL = current_.point.logL;
        e.score = current_.score;
        e.ai = current_.AI;
        e.newton = current_.delta;
        return e;
    }

    RemlStepOutcome step(const RemlIterationStart& at) {
        PcgSlqPoint& next = next_.emplace();
        next.pair = current_.point.pair;
        next.logL = current_.point.logL;
        RemlStepOutcome out;
        if (dogleg_) {
            std::vector<int> free = at.free;
            Eigen::VectorXd newton = at.newton;
            project_off_the_floor(at, free, newton);
            const TrustRegionStart start{at.sigma, at.floors, at.E.logL, at.E.score, at.E.ai, newton, free};
            const TrustRegionStep s = trust_region_.step(start, at.trial);
            out.accepted = s.accepted;
        } else {
            const LineSearchResult s = backtracking_line_search(
                at.sigma, at.newton, at.floors, at.E.logL, 0.0,
                approaching_the_floor(
                    line_search_evaluating_every_trial(PCG_SLQ_LINE_SEARCH_TRIES, PCG_SLQ_LINE_SEARCH_SLACK),
                    PCG_SLQ_FLOOR_APPROACH, DENSE_HOLD_OVER_FLOOR),
                at.trial);
            out.accepted = s.accepted;
        }
        if (out.accepted) {
            // The accepted point is the latest trial.
            commit_trial(trial_pair_.sa2, trial_pair_.se2, std::move(trial_), next);
            adopt_warm_start(fit_, next);
            out.sigma = Eigen::Vector2d(next.pair.sa2, next.pair.se2);
            out.logL = next.logL;
        } else {
            next = std::move(current_.point);
        }
        return out;
    }

    RemlVerdict row(const RemlIterationReport& report) {
        const PcgSlqPoint& next = *next_;
        const int i = report.record.iter;
        const bool accepted = report.outcome.accepted;
        const double q = score_at_next_pair(fit_, next).squaredNorm();
        const double logL_cur = report.start.E.logL;
        const double rel_ll = std::abs(next.logL - logL_cur) / (std::abs(logL_cur) + 1e-12);
        // Mean PCG iterations per solve at the current pair: V^-1 X (p), V^-1 r
        // and the two inside the AI's P products.
        const long long pcg_per_solve = std::llround(static_cast<double>(fit_.pcg_iters_total) /
                                                     static_cast<double>(fit_.X.cols() + 3));
        out_ << right(std::to_string(i), 4) << right(fixed_text(units_.logL(next.logL), 6), 14)
             << right(fixed_text(units_.variance(next.pair.sa2), 6), 14)
             << right(fixed_text(units_.variance(next.pair.se2), 6), 14)
             << right(fixed_text(std::sqrt(q) / units_.variance(1.0), 6), 14) << right(fixed_text(h2_of(next.pair), 4), 10)
             << right(std::to_string(pcg_per_solve), 10) << "   relLL=" << scientific_text(rel_ll, 3) << "\n"
             << std::flush;
        pair_ = next.pair;
        logL_ = next.logL;

        // Written so that NaN never passes for convergence.
        if (accepted) {
            if (i < FIRST_CONVERGENCE_ITERATION) return RemlVerdict::FollowRules;
            if (rel_ll < REL_LL_TOL) return end(Ending::CONVERGED_BY_LOGLIK);
            if (q < SCORE_SQUARED_TOL) return end(Ending::CONVERGED_BY_SCORE);
            return RemlVerdict::FollowRules;
        }
        // No trial was accepted. When even the full Newton step promises a
        // gain, s' AI^-1 s / 2, below the log-likelihood tolerance, the pair is
        // the optimum as far as the log-likelihood can tell (its evaluations
        // carry rounding of the kernel products and solver error of about that
        // size): the fit stays and converges by the log-likelihood rule once it
        // may, instead of reporting a converged fit as stalled.
        const double predicted_gain = 0.5 * report.start.E.score.dot(report.start.newton);
        const bool stationary = std::abs(predicted_gain) < REL_LL_TOL * (std::abs(logL_cur) + 1e-12);
        if (i >= FIRST_CONVERGENCE_ITERATION && stationary) return end(Ending::CONVERGED_BY_LOGLIK);
        if (i >= FIRST_CONVERGENCE_ITERATION && q < SCORE_SQUARED_TOL) return end(Ending::CONVERGED_BY_SCORE);
        if (stationary) return RemlVerdict::FollowRules;
        out_ << "  → No acceptable PCG-SLQ step; stopping before convergence\n";
        return RemlVerdict::Stop;
    }

    Ending ending() const { return ending_; }
    const VariancePair& pair() const { return pair_; }
    double logL() const { return logL_; }

private:
    RemlVerdict end(Ending ending) {
        ending_ = ending;
        return RemlVerdict::Converged;
    }

    PcgSlqFit& fit_;
    const bool dogleg_;
    std::ostream& out_;
    const TraitScale& units_;  // of what out_ shows
    TrustRegionController trust_region_{trust_region_relative_keeping_one_percent()};
    PcgSlqCurrentEvaluation current_;
    PcgSlqTrial trial_;
    VariancePair trial_pair_;
    std::optional<PcgSlqPoint> next_;  // the step phase's point, fresh each iteration
    VariancePair pair_;
    double logL_ = std::numeric_limits<double>::quiet_NaN();  // the SLQ estimate at pair_
    Ending ending_ = Ending::NOT_CONVERGED;
};

// The fit itself, once the inputs are checked and the kinship is in its precision.
DenseSingleVarianceRecord run_pcg_slq(const PcgSlqKinship& kinship,
                                      const std::function<VariancePair(std::ostream&)>& start,
                                      const Eigen::MatrixXd& X, const Eigen::VectorXd& y, int max_iter,
                                      StepMethod requested_step, const std::string& precision_text,
                                      const PcgSlqSettings& settings, std::ostream& out, const TraitScale& units) {
    const int step_method = requested_step == STEP_DEFAULT ? STEP_LINE_SEARCH : requested_step;
    const Eigen::Index n = y.size(), p = X.cols();
    out << "🔧 SLQ precompute: probes=" << settings.probes << ", lanczos_k=" << settings.lanczos_steps << "\n"
        << precision_text << "\n"
        << std::flush;
    PcgSlqFit fit(kinship, X, y, settings);
    precompute_slq_probes(fit);

    VariancePair pair = start(out);
    if (!(std::isfinite(pair.sa2) && pair.sa2 > 0.0 && std::isfinite(pair.se2) && pair.se2 > 0.0))
        throw std::runtime_error("Tolvary_PCG_SLQ: the start values sa2=" + plain(pair.sa2) + ", se2=" +
                                 plain(pair.se2) + " are not finite and positive; there is no variance to partition");

    out << "🏁 Tolvary_PCG_SLQ (dense G, n=" << n << ", p=" << p << ", pcg_tol=" << plain(settings.pcg_tol) << ")\n"
        << step_method_line(step_method) << "\n"
        << "Init: sa2=" << plain(units.variance(pair.sa2)) << ", se2=" << plain(units.variance(pair.se2))
        << ", h2=" << plain(h2_of(pair)) << "\n"
        << "Iter    LogLik(est)" << right("          sa2", 14) << right("          se2", 14)
        << right("       |score|", 14) << right("h2", 10) << right("pcgIt", 10) << "\n"
        << std::string(89, '-') << "\n"
        << std::flush;

    const int limit = dense_reml_iteration_limit(max_iter);
    RemlDriverSettings driver =
        dense_reml_driver_settings(max_iter, spectral_variance_floor(computeVariance(y)),
                                   LoglChange::RelativeWithinIteration, REL_LL_TOL, RejectedStep::Continue);
    // Every stop rule of the method is its observer's.
    driver.stop.first_test = std::numeric_limits<int>::max();
    PcgSlqLoop loop(fit, step_method, out, units);
    const RemlDriverState state = run_reml_driver(
        [&loop](const Eigen::VectorXd& sigma, bool want_ai, int) { return loop.evaluation(sigma, want_ai); },
        Eigen::Vector2d(pair.sa2, pair.se2), "HE", driver, [&loop](const RemlIterationStart& at) { return loop.step(at); },
        [&loop](const RemlIterationReport& r) { return loop.row(r); });
    const Ending ending = loop.ending();
    const int rows = state.iterations;
    if (rows > 0) pair = loop.pair();

    constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
    PcgSlqStandardErrors se{false, NaN, NaN, NaN};
    const bool converged = ending != Ending::NOT_CONVERGED;
    if (converged) {
        se = final_standard_errors(fit, pair);
        out << (ending == Ending::CONVERGED_BY_LOGLIK
                    ? "✓ Converged by relative LL change < " + fixed_text(REL_LL_TOL, 6) + "\n"
                    : std::string("✓ Converged by score norm < 1e-4\n"))
            << "\n";
        print_result_box(out, pair, se, units);
        if (!se.ok)
            out << "⚠️  PCG-SLQ standard errors are not available: X'V^-1X or the average information could not be "
                   "inverted at the final estimates; they are reported as NaN.\n";
    } else {
        out << "\n⚠️  PCG-SLQ REML did not satisfy convergence criteria within " << limit << " iterations.\n"
            << "   Reporting the last iterate; increase --max-iter or use --step-method line-search if dogleg "
               "stalls.\n";
    }
    if (rows > 0) {
        // The log-likelihood's log-determinant is a stochastic Lanczos estimate:
        // say so, with its Monte-Carlo error (the probes' spread at the last pair).
        const double mc_se = 0.5 * slq_traces(fit.probes, pair).logdet_V_se;
        out << "Log-likelihood (SLQ estimate over " << settings.probes << " probes): "
            << fixed_text(units.logL(loop.logL()), 4) << ", Monte-Carlo SE " << general_text(mc_se, 3) << "\n";
    }
    out << std::flush;
    return make_dense_single_variance_record(converged, pair.sa2, pair.se2, se.se_sa2, se.se_se2, se.se_h2, rows);
}

}  // namespace

DenseSingleVarianceRecord Tolvary_PCG_SLQ(const Eigen::MatrixXf& K, const Eigen::MatrixXd& X,
                                          const Eigen::VectorXd& y, int max_iter, StepMethod step_method,
                                          ComputePrecision precision, const PcgSlqSettings& settings,
                                          std::ostream& out, const TraitScale& units) {
    check_inputs(K.rows(), K.cols(), X, y);
    const PcgSlqKinship kinship(K);
    const auto start = [&](std::ostream& o) { return he_start(K, X, y, o, units); };
    return run_pcg_slq(kinship, start, X, y, max_iter, step_method, precision_line(precision, false), settings, out,
                       units);
}

DenseSingleVarianceRecord Tolvary_PCG_SLQ(const Eigen::MatrixXd& K, const Eigen::MatrixXd& X,
                                          const Eigen::VectorXd& y, int max_iter, StepMethod step_method,
                                          ComputePrecision precision, const PcgSlqSettings& settings,
                                          std::ostream& out, const TraitScale& units) {
    check_inputs(K.rows(), K.cols(), X, y);
    const PcgSlqKinship kinship(K, precision);
    const auto start = [&](std::ostream& o) { return he_start(K, X, y, o, units); };
    return run_pcg_slq(kinship, start, X, y, max_iter, step_method, precision_line(precision, true), settings, out,
                       units);
}

}  // namespace quennix
