/*
 * Fits two variances by maximising the restricted likelihood. `run` takes its start from
 * `Robust_HE_init` and hands `evaluation`, `step` and `print_row` to `run_reml_driver`; `finish`
 * then computes standard errors. `evaluate` factorises V, derives logL, score, AI matrix and
 * Newton direction, and gives the factor's storage back, so that trial points can be factorised in
 * it. When a trial wins, `accept` swaps its factor into place and the next evaluation need not
 * factorise again. The members `sigma_a2_` and `sigma_e2_` are the shared current point, which the
 * printing and `finish` read directly.
 */
#include "reml_single/reml_cholesky.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/errors.h"
#include "core/number_text.h"
#include "numerics/dense_cholesky.h"
#include "numerics/kernel_products.h"
#include "numerics/logdet.h"
#include "numerics/reml_projection.h"
#include "reml_single/dense_fit_team.h"
#include "reml_single/dense_inputs.h"
#include "reml_single/dense_reml_driver.h"
#include "reml_single/dense_single_result.h"
#include "reml_single/spectral_scheme.h"
#include "reml_single/dense_v.h"
#include "reml_single/hutchinson_traces.h"
#include "reml_single/robust_he.h"

namespace quennix {

namespace {

constexpr int PROBE_BLOCK = 12;
constexpr double TOL_LL_REL = 1e-6;
// Goes on both diagonal entries of the AI matrix. It is absolute, so it vanishes in rounding when
// the entries are large: near 1e5 doubles are about 1.5e-11 apart. `usable_ldlt` is therefore
// still needed after it.
constexpr double CHOLESKY_AI_RIDGE = 1e-12;
constexpr double CHOLESKY_PIVOT_FLOOR = 1e-18;
constexpr int CHOLESKY_LINE_SEARCH_TRIALS = 8;
constexpr double CHOLESKY_LINE_SEARCH_SLACK = 1e-9;
constexpr double FALLBACK_FRACTION = 0.1;

template <typename Scalar>
using KMatrix = Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>;

const std::string RULE_EQ(67, '='), RULE_DASH(67, '-');

// The 2 x 2 LDLT when it succeeds with both pivots above 1e-18.
bool usable_ldlt(const Eigen::LDLT<Eigen::Matrix2d>& ldlt) {
    // Eigen's LDLT can report success for an indefinite matrix, so the pivot signs must be tested
    // too. A NaN pivot fails both comparisons and counts as unusable.
    return ldlt.info() == Eigen::Success && ldlt.vectorD()(0) > CHOLESKY_PIVOT_FLOOR && ldlt.vectorD()(1) > CHOLESKY_PIVOT_FLOOR;
}

// The NaN test has to come first: `std::max(0.0, NaN)` returns 0.0, which would turn an
// unavailable standard error into a reported 0. A slightly negative value such as -1e-15 does
// become 0.
double cholesky_sqrt_not_negative(double x) { return std::isnan(x) ? x : std::sqrt(std::max(0.0, x)); }

// The AI matrix from P(K Py) and P Py (M = [K Py, Py], PM = P M).
Eigen::Matrix2d ai_matrix(const Eigen::VectorXd& kpy, const Eigen::VectorXd& py, const Eigen::VectorXd& p_kpy,
                          const Eigen::VectorXd& p_py) {
    Eigen::Matrix2d ai;
    // P is symmetric, so this one product serves both off-diagonal entries and the matrix is
    // exactly symmetric.
    const double ae = 0.5 * kpy.dot(p_py);
    ai << 0.5 * kpy.dot(p_kpy) + CHOLESKY_AI_RIDGE, ae, ae, 0.5 * py.dot(p_py) + CHOLESKY_AI_RIDGE;
    return ai;
}

// The projection of one factor of V; its own failure is a numerical one.
POpChol projection(const LapackLLT& factor, const Eigen::MatrixXd& X) {
    try {
        // Only `evaluate` goes through this wrapper, where a failure ends the fit. `trial_loglik`
        // and `finish` build their POpChol directly and catch the runtime_error, because there it
        // costs no more than a trial point or the standard errors.
        return POpChol(factor, X);
    } catch (const std::runtime_error& e) {
        throw NumericalFailure(e.what());
    }
}

// The state of one call. Two n x n double buffers at most: the factor of the
// current point (`current_`), and the one trial factors are built in
// (`spare_`, then `trial_`). An accepted trial is factorised without jitter at
// exactly the next iteration's V, so it becomes the current factor as it is.
template <typename Scalar>
class CholeskyReml {
public:
    // K, X, y, `out` and `units` are held by reference and must outlive the object. The sampling
    // values are copied, and a probe count of 0 or less becomes 1.
    CholeskyReml(const KMatrix<Scalar>& K, const Eigen::MatrixXd& X, const Eigen::VectorXd& y, StepMethod step,
                 std::ostream& out, const CholeskyRemlSampling& sampling, const TraitScale& units)
        : K_(K), X_(X), y_(y), units_(units), dogleg_(step == STEP_DOGLEG), out_(out),
          he_pair_seed_(sampling.he_pair_seed), probes_(std::max(1, sampling.probes)),
          probe_stream_(sampling.probe_seed) {}

    DenseSingleVarianceRecord run(int max_iter);

private:
    // `newton` solves ai * newton = score. All values belong to the V that was really factorised,
    // including any jitter or doubled residual.
    struct Iteration {
        double loglik = 0.0;
        Eigen::Vector2d score, newton;
        Eigen::Matrix2d ai;
    };
    struct Step {
        bool accepted = false;
        double sigma_a2 = 0.0, sigma_e2 = 0.0, loglik = 0.0;
    };

    void factorize_current();
    Iteration evaluate(int it);
    bool trial_loglik(double sigma_a2, double sigma_e2, double& loglik);
    RemlEvaluation evaluation(const Eigen::VectorXd& sigma, bool want_ai);
    RemlStepOutcome step(const RemlIterationStart& at);
    Step fallback(const Eigen::VectorXd& from, const Eigen::VectorXd& newton, double loglik);
    void accept(const Step& step);
    RemlVerdict print_row(const RemlIterationReport& report);
    DenseSingleVarianceRecord finish(bool converged, int iterations);

    const KMatrix<Scalar>& K_;
    const Eigen::MatrixXd& X_;
    const Eigen::VectorXd& y_;
    const TraitScale& units_;  // of what out_ shows
    const bool dogleg_;
    std::ostream& out_;
    const std::uint64_t he_pair_seed_;
    const int probes_;
    std::mt19937_64 probe_stream_;  // this fit's Hutchinson probes, iteration after iteration
    // The current point, in the units of y. It is set from the start values, by the driver's
    // evaluation and by `accept`; trial points leave it alone.
    double sigma_a2_ = 0.0, sigma_e2_ = 0.0;
    double base_sigma_e2_ = 0.0;  // sigma_e2, or 2 sigma_e2 after the last-resort factorisation
    int iteration_ = 0;  // of the latest evaluation with score and AI
    Iteration last_;     // that evaluation
    TrustRegionController trust_region_{trust_region_capped_at_64()};
    LapackLLT current_, trial_;
    Eigen::MatrixXd spare_;
    // True from `accept` until the next `evaluate`. The flag is not checked against the variances,
    // so that next evaluation must be at the accepted point.
    bool current_is_factor_of_point_ = false;
};

template <typename Scalar>
void CholeskyReml<Scalar>::factorize_current() {
    // Reset ahead of the early return, so that a doubled residual from an earlier iteration cannot
    // carry over into this one.
    base_sigma_e2_ = sigma_e2_;
    if (current_is_factor_of_point_) return;
    dense_kernel_fill_V_double(K_, sigma_a2_, sigma_e2_, spare_);
    if (current_.factorize(spare_)) return;
    // Jitter ladder: the total added to the diagonal climbs 1e-10, 1e-9, ..., 1e-1.
    for (double total = 1e-10; total <= 0.15; total *= 10.0) {
        // V is rebuilt on each rung, so `total` is the whole shift: the third rung adds 1e-8, not
        // 1.11e-8. The bound of 0.15 admits the last rung near 0.1 despite rounding in the
        // repeated product, and stops before 1.
        dense_kernel_fill_V_double(K_, sigma_a2_, sigma_e2_, spare_);
        spare_.diagonal().array() += total;
        if (current_.factorize(spare_)) return;
    }
    // Only the factorised V gets the doubled residual; `sigma_e2_` keeps its value. `step`
    // recognises the case by the two differing.
    base_sigma_e2_ = 2.0 * sigma_e2_;
    dense_kernel_fill_V_double(K_, sigma_a2_, base_sigma_e2_, spare_);
    if (!current_.factorize(spare_)) throw NumericalFailure("Tolvary_MKL_cho: LLT failure");
}

template <typename Scalar>
typename CholeskyReml<Scalar>::Iteration CholeskyReml<Scalar>::evaluate(int it) {
    factorize_current();
    // Cleared because this evaluation gives the factor away below. Left set, it would make the
    // next call skip factorising and use a released factor.
    current_is_factor_of_point_ = false;
    Iteration iteration;
    {
        // P works through `current_`, so the enclosing block ends its life before that factor is
        // released.
        const POpChol P = projection(current_, X_);
        const Eigen::VectorXd py = P.apply(y_);
        // -1/2 (log|V| + log|X'V^-1X| + y'Py), without the constant. No random probes enter here,
        // so comparisons of logL between points carry no Monte-Carlo noise.
        iteration.loglik = -0.5 * (logdet_from_llt(current_) + logdet_from_llt_small(P.cholXtVinvX) + y_.dot(py));
        Eigen::VectorXd kpy;
        dense_kernel_matvec(K_, py, kpy);
        double tr_p = 0.0, tr_pk = 0.0;
        // The probe stream moves on with each evaluation. Trial points never draw from it, so the
        // number of trials in a step does not change the probes of later iterations.
        trace_P_and_PG(P, K_, tr_p, tr_pk, probe_stream_, probes_, PROBE_BLOCK);
        // Each entry is half of a quadratic form minus its trace, and only the trace is estimated.
        // With py'K py = 30 and tr(PK) = 24 the first entry is 3, which pushes sigma_a2 upwards.
        iteration.score << 0.5 * (py.dot(kpy) - tr_pk), 0.5 * (py.dot(py) - tr_p);
        Eigen::MatrixXd M(y_.size(), 2);
        M.col(0) = kpy;
        M.col(1) = py;
        const Eigen::MatrixXd PM = P.apply_mat(M);
        iteration.ai = ai_matrix(kpy, py, PM.col(0), PM.col(1));
    }
    // The trials reuse the storage of this factor.
    current_.release(spare_);
    // Checked before the solve, so that a NaN stops the fit here with its iteration number instead
    // of spreading into the Newton direction.
    if (!std::isfinite(iteration.loglik) || !iteration.score.allFinite() || !iteration.ai.allFinite())
        throw NumericalFailure("Tolvary_MKL_cho: the log-likelihood, score or AI matrix is not a finite number at "
                               "iteration " + std::to_string(it));
    const Eigen::LDLT<Eigen::Matrix2d> ldlt(iteration.ai);
    // When the AI matrix is singular or not positive definite, the complete orthogonal
    // decomposition still yields a direction: the minimum-norm least-squares solution.
    iteration.newton = usable_ldlt(ldlt) ? Eigen::Vector2d(ldlt.solve(iteration.score))
                                         : Eigen::Vector2d(Eigen::CompleteOrthogonalDecomposition<Eigen::Matrix2d>(
                                                               iteration.ai).solve(iteration.score));
    return iteration;
}

// logL at a trial point, factorised without jitter; false when a variance is not
// positive, V or X'V^-1X cannot be factorised, or the value is not finite.
template <typename Scalar>
bool CholeskyReml<Scalar>::trial_loglik(double sigma_a2, double sigma_e2, double& loglik) {
    // Written as negated comparisons so that a NaN variance is refused as well.
    if (!(sigma_a2 > 0.0) || !(sigma_e2 > 0.0)) return false;
    dense_kernel_fill_V_double(K_, sigma_a2, sigma_e2, spare_);
    // Each call replaces the factor of the previous trial. `accept` takes whatever `trial_` holds,
    // so the accepted point must be the last one tried.
    if (!trial_.factorize(spare_)) return false;
    try {
        const POpChol P(trial_, X_);
        const Eigen::LDLT<Eigen::MatrixXd> c_ldlt(P.XtVinvX);
        if (c_ldlt.info() != Eigen::Success) return false;
        // The same three terms as in `evaluate`, again without the constant, so the two values can
        // be compared. Callers may read `loglik` only after a true return: on false it can be
        // untouched or not finite.
        loglik = -0.5 * (logdet_from_llt(trial_) + logDet_fast(c_ldlt) + y_.dot(P.apply(y_)));
    } catch (const std::runtime_error&) {
        return false;
    }
    return std::isfinite(loglik);
}

// The driver's evaluation: the iteration's at the current point, the trial's
// elsewhere.
template <typename Scalar>
RemlEvaluation CholeskyReml<Scalar>::evaluation(const Eigen::VectorXd& sigma, bool want_ai) {
    const auto iterate = [this](const Eigen::VectorXd& at) -> const Iteration& {
        // The point is stored first because `evaluate` reads the members, not arguments. The
        // returned reference is to `last_`, which the next evaluation overwrites.
        sigma_a2_ = at[0], sigma_e2_ = at[1];
        return last_ = evaluate(++iteration_);
    };
    return dense_reml_evaluation(sigma, want_ai, iterate,
                                 [this](double a, double e, double& logL) { return trial_loglik(a, e, logL); });
}

// The trust region (floor 0) or the halving line search, both from the point
// whose V was factorised (its residual doubled after the last-resort
// factorisation), then the fallback.
template <typename Scalar>
RemlStepOutcome CholeskyReml<Scalar>::step(const RemlIterationStart& at) {
    // The driver's point (a variance held on its floor sits there), with the
    // residual of the last-resort factorisation when it was doubled.
    Eigen::VectorXd from = at.sigma;
    // The exact comparison is enough, since `base_sigma_e2_` is a plain copy unless it was
    // doubled. With sigma_e2 = 0.4 doubled, the search starts from 0.8, the point to which
    // `at.E.logL` and the score belong.
    if (base_sigma_e2_ != sigma_e2_) from[1] = base_sigma_e2_;
    Step chosen;
    if (dogleg_) {
        const TrustRegionStart start{from, at.floors, at.E.logL, at.E.score, at.E.ai, at.newton, at.free};
        const TrustRegionStep s = trust_region_.step(start, at.trial);
        if (s.accepted) chosen = {true, s.sigma[0], s.sigma[1], s.logL};
    } else {
        const LineSearchResult s =
            backtracking_line_search(from, at.newton, at.floors, at.E.logL, 0.0,
                                     line_search_evaluating_every_trial(CHOLESKY_LINE_SEARCH_TRIALS,
                                                                        CHOLESKY_LINE_SEARCH_SLACK),
                                     at.trial);
        if (s.accepted) chosen = {true, s.sigma[0], s.sigma[1], s.logL};
    }
    // Serves both step methods. Its own trial is then the latest one, as `accept` requires.
    if (!chosen.accepted) chosen = fallback(from, at.newton, at.E.logL);
    RemlStepOutcome out;
    // A rejection leaves the current point unchanged. Another evaluation there would draw new
    // probes, so its score and direction can still differ.
    if (!chosen.accepted) return out;
    accept(chosen);
    out.accepted = true;
    out.sigma = Eigen::Vector2d(chosen.sigma_a2, chosen.sigma_e2);
    out.logL = chosen.loglik;
    return out;
}

// The variances shown are those after the step, since `accept` has already moved the members,
// while the score norm is that of the step's starting point. A derivative by a variance scales
// inversely to it, hence the division: with `units_.variance(1.0)` = 4, a norm of 8 prints as 2.
// The ratio in the last column needs no conversion.
template <typename Scalar>
RemlVerdict CholeskyReml<Scalar>::print_row(const RemlIterationReport& report) {
    const double loglik = report.outcome.accepted ? report.outcome.logL : report.start.E.logL;
    out_ << right_aligned(std::to_string(report.record.iter), 4) << right_aligned(detail::fixed_text(units_.logL(loglik), 2), 14)
         << right_aligned(detail::fixed_text(units_.variance(sigma_a2_), 6), 14)
         << right_aligned(detail::fixed_text(units_.variance(sigma_e2_), 6), 14)
         << right_aligned(detail::fixed_text(report.start.E.score.norm() / units_.variance(1.0), 3), 14)
         << right_aligned(detail::fixed_text(sigma_a2_ / (sigma_a2_ + sigma_e2_), 4), 10) << "\n"
         << std::flush;
    return RemlVerdict::FollowRules;
}

// No trial accepted: a tenth of the Newton step (at most halving a variance), and
// only when that point, evaluated, is not worse than the current one.
template <typename Scalar>
typename CholeskyReml<Scalar>::Step CholeskyReml<Scalar>::fallback(const Eigen::VectorXd& from,
                                                                    const Eigen::VectorXd& newton, double loglik) {
    // From 0.4 with a Newton component of -3, a tenth of the step gives 0.1, and the bound raises
    // it to 0.2; with +1 the result is 0.5. A positive variance thus stays positive.
    const double a = std::max(0.5 * from[0], from[0] + FALLBACK_FRACTION * newton[0]);
    const double e = std::max(0.5 * from[1], from[1] + FALLBACK_FRACTION * newton[1]);
    double trial = 0.0;
    // `trial` is read only after success. An equal logL is accepted.
    if (trial_loglik(a, e, trial) && trial >= loglik) return {true, a, e, trial};
    return {};
}

template <typename Scalar>
void CholeskyReml<Scalar>::accept(const Step& step) {
    sigma_a2_ = step.sigma_a2;
    sigma_e2_ = step.sigma_e2;
    // A swap keeps to the two large buffers. Setting the flag is right only because `trial_loglik`
    // factorises V without jitter.
    std::swap(current_, trial_);
    current_is_factor_of_point_ = true;
}

// Standard errors from the AI matrix at the final point, the banner and the
// record.
template <typename Scalar>
DenseSingleVarianceRecord CholeskyReml<Scalar>::finish(bool converged, int iterations) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Starts as NaN, so that without a usable factor the standard errors come out as NaN rather
    // than as numbers.
    Eigen::Matrix2d ai_inv = Eigen::Matrix2d::Constant(nan);
    bool factored = current_is_factor_of_point_;
    if (!factored) {
        // One plain attempt, without the jitter ladder or the doubled residual of
        // `factorize_current`. A point that could be factorised only with such help ends without
        // standard errors.
        dense_kernel_fill_V_double(K_, sigma_a2_, sigma_e2_, spare_);
        factored = current_.factorize(spare_);
    }
    if (factored) {
        try {
            const POpChol P(current_, X_);
            const Eigen::VectorXd py = P.apply(y_);
            Eigen::VectorXd kpy;
            dense_kernel_matvec(K_, py, kpy);
            // Computed anew because `last_.ai` belongs to the point where the last iteration
            // started, not to the one it accepted.
            const Eigen::Matrix2d ai = ai_matrix(kpy, py, P.apply(kpy), P.apply(py));
            const Eigen::LDLT<Eigen::Matrix2d> ldlt(ai);
            if (usable_ldlt(ldlt)) {
                ai_inv = ldlt.solve(Eigen::Matrix2d::Identity());
            } else {
                // The closed-form 2 x 2 inverse, for an AI matrix that is not positive definite
                // enough for the LDLT.
                const double det = ai(0, 0) * ai(1, 1) - ai(0, 1) * ai(1, 0);
                ai_inv << ai(1, 1) / det, -ai(0, 1) / det, -ai(1, 0) / det, ai(0, 0) / det;
            }
        } catch (const std::runtime_error&) {
            // A projection that fails is treated like a V that fails: the same message, and NaN
            // for the standard errors.
            factored = false;
        }
    }
    if (!factored)
        out_ << "⚠️  V at the final estimates could not be factorised; standard errors are not available\n";

    const double se_a = cholesky_sqrt_not_negative(ai_inv(0, 0)), se_e = cholesky_sqrt_not_negative(ai_inv(1, 1));
    const double total = sigma_a2_ + sigma_e2_, h2 = sigma_a2_ / total;
    // Delta method: the gradient of a / (a + e) is (e, -a) / (a + e)^2. For a = 0.4, e = 0.6 it is
    // (0.6, -0.4); with an inverse AI of 0.01 on the diagonal and 0 elsewhere, v = 0.0036 + 0.0016
    // = 0.0052 and the SE is about 0.072.
    const Eigen::Vector2d d = Eigen::Vector2d(sigma_e2_, -sigma_a2_) / (total * total);
    const double v = d.dot(ai_inv * d);
    // A NaN `v` also fails the test, so `factored` decides between 0 and NaN.
    const double se_h2 = v > 0.0 ? std::sqrt(v) : (factored ? 0.0 : nan);

    out_ << "\n" << RULE_EQ << "\n" << RULE_EQ << "\n";
    out_ << left_aligned("Component", 15) << right_aligned("Estimate", 15) << right_aligned("SE", 12) << "\n";
    out_ << RULE_DASH << "\n";
    out_ << left_aligned("Genetic(sa2)", 15) << right_aligned(detail::fixed_text(units_.variance(sigma_a2_), 6), 15)
         << right_aligned(detail::fixed_text(units_.variance(se_a), 3), 12) << "\n";
    out_ << left_aligned("Residual(se2)", 15) << right_aligned(detail::fixed_text(units_.variance(sigma_e2_), 6), 15)
         << right_aligned(detail::fixed_text(units_.variance(se_e), 3), 12) << "\n";
    out_ << RULE_DASH << "\n";
    out_ << left_aligned("Heritability", 15) << right_aligned(detail::fixed_text(h2, 4), 15)
         << right_aligned(detail::fixed_text(se_h2, 3), 12) << "\n";
    out_ << RULE_EQ << "\n\n" << std::flush;
    return make_dense_single_variance_record(converged, sigma_a2_, sigma_e2_, se_a, se_e, se_h2, iterations);
}

template <typename Scalar>
DenseSingleVarianceRecord CholeskyReml<Scalar>::run(int max_iter) {
    const Eigen::Index n = K_.rows(), p = X_.cols();
    // The shape of K has to be tested here, because the input check below is given n for both of
    // its dimensions.
    if (K_.cols() != n || X_.rows() != n || y_.size() != n)
        throw std::runtime_error("Tolvary_MKL_cho: dimension mismatch");
    check_dense_single_trait_inputs(n, n, X_, y_, "Tolvary_MKL_cho");
    // Must stay a named local: it then lives until `run` returns and covers `finish` too, whereas
    // a temporary would be destroyed at once.
    const PhaseThreads team = dense_fit_team(n, out_);
    const RobustHE start = Robust_HE_init(K_, X_, y_, out_, he_pair_seed_, units_);
    sigma_a2_ = start.sigma_a2;
    sigma_e2_ = start.sigma_e2;

    const auto f6 = [](double x) { return detail::fixed_text(x, 6); };
    out_ << "🏁 Quennix (LLT, dense G)\n";
    out_ << "n=" << std::to_string(n) << ", p=" << std::to_string(p) << ", Hutch=" << std::to_string(probes_)
         << ", tol_ll_rel=" << f6(TOL_LL_REL) << "\n";
    out_ << "Init: sa2=" << f6(units_.variance(sigma_a2_)) << ", se2=" << f6(units_.variance(sigma_e2_))
         << ", h2=" << f6(sigma_a2_ / (sigma_a2_ + sigma_e2_)) << "\n";
    out_ << "Iter         LogLik" << right_aligned("          sa2", 14) << right_aligned("          se2", 14)
         << right_aligned("       |score|", 14) << right_aligned("h2", 10) << "\n";
    out_ << std::string(74, '-') << "\n" << std::flush;

    const RemlDriverSettings settings =
        dense_reml_driver_settings(max_iter, spectral_variance_floor(computeVariance(y_)),
                                   LoglChange::RelativeWithinIteration, TOL_LL_REL, RejectedStep::Continue);
    // The driver calls back into this object, so the members already hold the final point when it
    // returns, and `finish` reads them instead of `state.sigma`.
    const RemlDriverState state = run_reml_driver(
        [this](const Eigen::VectorXd& sigma, bool want_ai, int) { return evaluation(sigma, want_ai); },
        Eigen::Vector2d(sigma_a2_, sigma_e2_), "robust HE", settings,
        [this](const RemlIterationStart& at) { return step(at); },
        [this](const RemlIterationReport& r) { return print_row(r); });
    if (state.converged) out_ << "✓ Converged (relative LL change < " << f6(TOL_LL_REL) << ")\n";
    const bool converged = state.converged;
    const int rows = state.iterations;
    return finish(converged, rows);
}

}  // namespace

// K stays in single precision here; V and its factors are double in both overloads. The temporary
// object lives until `run` returns, so the references it holds remain valid, including those to
// default arguments.
DenseSingleVarianceRecord Tolvary_MKL_cho(const Eigen::MatrixXf& K, const Eigen::MatrixXd& X,
                                          const Eigen::VectorXd& y, int max_iter, StepMethod step_method,
                                          std::ostream& out, const CholeskyRemlSampling& sampling, const TraitScale& units) {
    return CholeskyReml<float>(K, X, y, step_method, out, sampling, units).run(max_iter);
}

DenseSingleVarianceRecord Tolvary_MKL_cho(const Eigen::MatrixXd& K, const Eigen::MatrixXd& X,
                                          const Eigen::VectorXd& y, int max_iter, StepMethod step_method,
                                          std::ostream& out, const CholeskyRemlSampling& sampling, const TraitScale& units) {
    return CholeskyReml<double>(K, X, y, step_method, out, sampling, units).run(max_iter);
}

}  // namespace quennix
