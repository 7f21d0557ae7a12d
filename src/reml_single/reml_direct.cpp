#include "reml_single/reml_direct.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "core/errors.h"
#include "core/number_text.h"
#include "numerics/dense_cholesky.h"
#include "numerics/jitter.h"
#include "numerics/kernel_products.h"
#include "numerics/logdet.h"
#include "reml_single/dense_fit_team.h"
#include "reml_single/dense_inputs.h"
#include "reml_single/dense_reml_driver.h"
#include "reml_single/dense_single_result.h"
#include "reml_single/dense_v.h"
#include "reml_single/he_start.h"

namespace quennix {

namespace {

constexpr double CONVERGENCE_TOL = 1e-6;
constexpr double V_JITTER = 1e-6;             // one retry of a V that does not factorise
constexpr double C_RIDGE = 1e-8;              // on X'V^-1X in the iteration
constexpr double C_RIDGE_RETRY = 1e-6;
constexpr double TRIAL_C_RIDGE = 1e-10;       // on X'V^-1X of a trial point
constexpr double TRIAL_C_RIDGE_RETRY = 1e-8;
constexpr int TRIAL_JITTER_STEPS = 6;         // f, 10f, 100f, ... added to a trial V

template <typename Scalar>
using KMatrix = Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>;

// sum log max(|D_i|, 1e-16) over the pivots of an LDLT.
double ldlt_logdet_abs(const Eigen::LDLT<Eigen::MatrixXd>& ldlt) {
    double s = 0.0;
    const auto d = ldlt.vectorD();
    for (Eigen::Index i = 0; i < d.size(); ++i) s += std::log(std::max(std::abs(d[i]), 1e-16));
    return s;
}

// P -= U W' (n x n, rank p) by BLAS, which shares the work among its threads
// without the spin waits of Eigen's own parallel product.
void subtract_product(Eigen::MatrixXd& P, const Eigen::MatrixXd& U, const Eigen::MatrixXd& W) {
    const int n = static_cast<int>(P.rows()), p = static_cast<int>(U.cols());
    if (n == 0 || p == 0) return;
    cblas_dgemm(CblasColMajor, CblasNoTrans, CblasTrans, n, n, p, -1.0, U.data(), n, W.data(), n, 1.0, P.data(), n);
}

// sqrt(max(0, x)), with a NaN kept as NaN.
double sqrt_not_negative(double x) { return std::isnan(x) ? x : std::sqrt(std::max(0.0, x)); }

// tr(K P) = sum_ij K_ij P_ij for a symmetric P, in O(n^2): column sums, then
// added in column order, so the value never depends on the thread count
// (threads only past 4096 rows, as for the other O(n^2) passes).
template <typename Scalar>
double trace_of_product(const KMatrix<Scalar>& K, const Eigen::MatrixXd& P) {
    const Eigen::Index n = P.cols();
    Eigen::VectorXd column(n);
#pragma omp parallel for schedule(static) if (n > 4096)
    for (Eigen::Index j = 0; j < n; ++j) column(j) = K.col(j).template cast<double>().dot(P.col(j));
    return column.sum();
}

// The variance floor of the method: var(y) 1e-10, or 1e-12 for var(y) <= 0.01.
double variance_floor(const Eigen::VectorXd& y) {
    const double var_y = computeVariance(y);
    return var_y > 0.01 ? var_y * 1e-10 : 1e-12;
}

// The restricted log-likelihood (without its constant) at a trial point, with
// V and its factor built in `buffer`; false when the point is at or below the
// floor, V cannot be factorised even with the jitter ladder, X'V^-1X cannot,
// or the likelihood is not finite. `jittered` tells whether the factor in
// `buffer` is that of V itself.
template <typename Scalar>
bool direct_loglik_into(const KMatrix<Scalar>& K, const Eigen::MatrixXd& X, const Eigen::VectorXd& y, double floor,
                        double sigma_a2, double sigma_e2, Eigen::MatrixXd& buffer, double& loglik, bool& jittered) {
    jittered = false;
    if (!(sigma_a2 >= floor) || !(sigma_e2 >= floor)) return false;
    double added = 0.0, next = floor;
    for (int additions = 0;; ++additions) {
        dense_kernel_fill_V_double(K, sigma_a2, sigma_e2, buffer);
        if (additions > 0) buffer.diagonal().array() += added;
        if (cholesky_lower_in_place(buffer)) break;
        if (additions == TRIAL_JITTER_STEPS) return false;
        added += next;
        next *= 10.0;
    }
    jittered = added != 0.0;
    Eigen::MatrixXd vinv_x = X;
    cholesky_solve_in_place(buffer, vinv_x);
    Eigen::MatrixXd C = X.transpose() * vinv_x;
    C.diagonal().array() += TRIAL_C_RIDGE;
    Eigen::LDLT<Eigen::MatrixXd> c_ldlt(C);
    if (!ldlt_factor_ok(c_ldlt)) {
        C.diagonal().array() += TRIAL_C_RIDGE_RETRY;
        c_ldlt.compute(C);
        if (!ldlt_factor_ok(c_ldlt)) return false;
    }
    Eigen::VectorXd vinv_y = y;
    cholesky_solve_in_place(buffer, vinv_y);
    const Eigen::VectorXd b = c_ldlt.solve(X.transpose() * vinv_y);
    const Eigen::VectorXd py = vinv_y - vinv_x * b;
    loglik = -0.5 * (y.dot(py) + ldlt_logdet_abs(c_ldlt) + cholesky_logdet(buffer));
    return std::isfinite(loglik);
}

std::string table_row(const TraitScale& units, int i, double loglik, double sigma_a2, double sigma_e2, double delta,
                      double t) {
    return right_aligned(std::to_string(i), 10) + right_aligned(detail::fixed_text(units.logL(loglik), 4), 15) +
           right_aligned(detail::fixed_text(units.variance(sigma_a2), 4), 15) +
           right_aligned(detail::fixed_text(units.variance(sigma_e2), 4), 15) +
           right_aligned(detail::scientific_text(delta, 2), 12) + right_aligned(detail::fixed_text(t, 3), 10) + "\n";
}

// The state of one call: the inputs, the current point and two n x n buffers.
// `work_` holds V, then its factor, then V^-1 and finally P of the iteration;
// `trial_` holds the V and factor of the latest trial point. An accepted trial
// factorised without jitter is exactly the factor of the next iteration's V, so
// the two buffers swap and that factorisation is not repeated.
template <typename Scalar>
class DirectReml {
public:
    DirectReml(Logger& log, const KMatrix<Scalar>& K, const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
               StepMethod step_method, const TraitScale& units)
        : log_(log), K_(K), X_(X), y_(y), units_(units), dogleg_(step_method == STEP_DOGLEG) {}

    DenseSingleVarianceRecord run(int max_iter);

private:
    struct Iteration {
        double loglik = 0.0;
        Eigen::Vector2d score;
        Eigen::Matrix2d ai;
        Eigen::LDLT<Eigen::Matrix2d> ai_ldlt;
        Eigen::Vector2d newton;
    };
    void factorize_current(int i);
    Iteration evaluate(int i);
    bool trial_loglik(double sigma_a2, double sigma_e2, double& loglik);
    RemlEvaluation evaluation(const Eigen::VectorXd& sigma, bool want_ai);
    RemlStepOutcome step(const RemlIterationStart& at);
    RemlVerdict print_row(const RemlIterationReport& report);
    DenseSingleVarianceRecord converge(int i, const Iteration& it);

    Logger& log_;
    const KMatrix<Scalar>& K_;
    const Eigen::MatrixXd& X_;
    const Eigen::VectorXd& y_;
    const TraitScale& units_;  // of what the log shows
    const bool dogleg_;
    double floor_ = 1e-12;
    double sigma_a2_ = 0.0, sigma_e2_ = 0.0;
    int iteration_ = 0;       // of the latest evaluation with score and AI
    Iteration last_;          // that evaluation
    TrustRegionController trust_region_{trust_region_capped_at_64()};
    Eigen::MatrixXd work_, trial_;
    bool work_is_current_factor_ = false;
    bool trial_unjittered_ = false;
};

template <typename Scalar>
void DirectReml<Scalar>::factorize_current(int i) {
    if (work_is_current_factor_) {
        work_is_current_factor_ = false;
        return;
    }
    dense_kernel_fill_V_double(K_, sigma_a2_, sigma_e2_, work_);
    if (cholesky_lower_in_place(work_)) return;
    dense_kernel_fill_V_double(K_, sigma_a2_, sigma_e2_, work_);
    work_.diagonal().array() += V_JITTER;
    if (!cholesky_lower_in_place(work_))
        throw NumericalFailure("Cholesky decomposition failed at iter " + std::to_string(i));
}

// Log-likelihood, score, AI matrix and Newton direction at the current point,
// from the explicit P = V^-1 - V^-1X (X'V^-1X)^-1 X'V^-1 built in work_.
template <typename Scalar>
typename DirectReml<Scalar>::Iteration DirectReml<Scalar>::evaluate(int i) {
    factorize_current(i);
    const Eigen::Index p = X_.cols();
    Eigen::MatrixXd vinv_x = X_;
    cholesky_solve_in_place(work_, vinv_x);
    const double logdet_v = cholesky_logdet(work_);
    if (!cholesky_inverse_in_place(work_))
        throw NumericalFailure("Cholesky decomposition failed at iter " + std::to_string(i));

    Eigen::MatrixXd C = X_.transpose() * vinv_x;
    C.diagonal().array() += C_RIDGE;
    Eigen::LDLT<Eigen::MatrixXd> c_ldlt(C);
    if (c_ldlt.info() != Eigen::Success) {
        C.diagonal().array() += C_RIDGE_RETRY;
        c_ldlt.compute(C);
    }
    const Eigen::MatrixXd c_inv = c_ldlt.solve(Eigen::MatrixXd::Identity(p, p));
    const Eigen::MatrixXd u = vinv_x * c_inv;
    Eigen::MatrixXd& P = work_;
    subtract_product(P, u, vinv_x);

    Iteration it;
    const Eigen::VectorXd py = P * y_;
    it.loglik = -0.5 * (y_.dot(py) + ldlt_logdet_abs(c_ldlt) + logdet_v);

    const double tr_p = P.trace();
    const double tr_pk = trace_of_product(K_, P);
    Eigen::VectorXd kpy, kpkpy;
    dense_kernel_matvec(K_, py, kpy);
    const Eigen::VectorXd pkpy = P * kpy;
    const Eigen::VectorXd ppy = P * py;
    dense_kernel_matvec(K_, pkpy, kpkpy);
    it.score << 0.5 * (py.dot(kpy) - tr_pk), 0.5 * (py.dot(py) - tr_p);
    const double ai_ae = 0.5 * py.dot(pkpy);
    it.ai << 0.5 * py.dot(kpkpy), ai_ae, ai_ae, 0.5 * py.dot(ppy);
    if (!std::isfinite(it.loglik) || !it.score.allFinite() || !it.ai.allFinite())
        throw NumericalFailure("the log-likelihood, score or AI matrix is not a finite number at iteration " +
                               std::to_string(i));

    it.ai_ldlt.compute(it.ai);
    it.newton = it.ai_ldlt.info() == Eigen::Success
                    ? Eigen::Vector2d(it.ai_ldlt.solve(it.score))
                    : Eigen::Vector2d(Eigen::CompleteOrthogonalDecomposition<Eigen::Matrix2d>(it.ai).solve(it.score));
    return it;
}

template <typename Scalar>
bool DirectReml<Scalar>::trial_loglik(double sigma_a2, double sigma_e2, double& loglik) {
    bool jittered = true;
    const bool ok = direct_loglik_into(K_, X_, y_, floor_, sigma_a2, sigma_e2, trial_, loglik, jittered);
    trial_unjittered_ = ok && !jittered;
    return ok;
}

// The driver's evaluation: the iteration's (with score, AI and Newton
// direction) at the current point, the trial's elsewhere.
template <typename Scalar>
RemlEvaluation DirectReml<Scalar>::evaluation(const Eigen::VectorXd& sigma, bool want_ai) {
    const auto iterate = [this](const Eigen::VectorXd& at) -> const Iteration& {
        sigma_a2_ = at[0], sigma_e2_ = at[1];
        return last_ = evaluate(++iteration_);
    };
    return dense_reml_evaluation(sigma, want_ai, iterate,
                                 [this](double a, double e, double& logL) { return trial_loglik(a, e, logL); });
}

// The dogleg in the AI-scaled trust region, or the halving line search along
// the AI direction; the table shows the length of the dogleg step taken (in
// parameter units) or the line search's fraction.
template <typename Scalar>
RemlStepOutcome DirectReml<Scalar>::step(const RemlIterationStart& at) {
    RemlStepOutcome out;
    if (dogleg_) {
        const TrustRegionStart start{at.sigma, at.floors, at.E.logL, at.E.score, at.E.ai, at.newton, at.free};
        const TrustRegionStep s = trust_region_.step(start, at.trial);
        out.accepted = s.accepted;
        out.sigma = s.sigma;
        out.logL = s.logL;
        out.shown_step = s.length;
    } else {
        const LineSearchResult s = backtracking_line_search(at.sigma, at.newton, at.floors, at.E.logL, 0.0,
                                                            line_search_skipping_the_floor(), at.trial);
        out.accepted = s.accepted;
        out.sigma = s.sigma;
        out.logL = s.logL;
        out.shown_step = s.fraction;
    }
    if (out.accepted && trial_unjittered_) {
        std::swap(work_, trial_);
        work_is_current_factor_ = true;
    }
    return out;
}

template <typename Scalar>
RemlVerdict DirectReml<Scalar>::print_row(const RemlIterationReport& report) {
    const RemlStepOutcome& out = report.outcome;
    const int i = report.record.iter;
    if (!out.accepted)
        log_ << "⚠️  Direct AI " << (dogleg_ ? "dogleg" : "line search") << " failed at iteration " << std::to_string(i)
             << "; keeping previous variance components.\n";
    const Eigen::VectorXd& sigma = out.accepted ? out.sigma : report.start.sigma;
    log_ << table_row(units_, i, out.accepted ? out.logL : report.start.E.logL, sigma[0], sigma[1], report.change,
                      out.shown_step);
    return RemlVerdict::FollowRules;
}

// Standard errors from the AI of the iteration's start point, the closing lines
// and the record of a converged run.
template <typename Scalar>
DenseSingleVarianceRecord DirectReml<Scalar>::converge(int i, const Iteration& it) {
    const Eigen::Matrix2d ai_inv = it.ai_ldlt.solve(Eigen::Matrix2d::Identity());
    const double se_a = sqrt_not_negative(ai_inv(0, 0));
    const double se_e = sqrt_not_negative(ai_inv(1, 1));
    const double total = sigma_a2_ + sigma_e2_;
    const double h2 = sigma_a2_ / total;
    const Eigen::Vector2d d = Eigen::Vector2d(sigma_e2_, -sigma_a2_) / (total * total);
    const double w = d.dot(ai_inv * d);
    const double se_h2 = w > 0.0 ? std::sqrt(w) : 0.0;

    const auto f5 = [](double x) { return detail::fixed_text(x, 5); };
    log_ << "\n✓ Converged at iteration " << std::to_string(i) << "\n";
    log_ << "\n📊 Final estimates:\n";
    log_ << "   sigma_a2 = " << f5(units_.variance(sigma_a2_)) << " (SE " << f5(units_.variance(se_a)) << ")\n";
    log_ << "   sigma_e2 = " << f5(units_.variance(sigma_e2_)) << " (SE " << f5(units_.variance(se_e)) << ")\n";
    log_ << "   h2       = " << f5(h2) << " (SE " << f5(se_h2) << ")\n";
    return make_dense_single_variance_record(true, sigma_a2_, sigma_e2_, se_a, se_e, se_h2, i);
}

template <typename Scalar>
DenseSingleVarianceRecord DirectReml<Scalar>::run(int max_iter) {
    const Eigen::Index n = y_.size(), p = X_.cols();
    check_dense_single_trait_inputs(K_.rows(), K_.cols(), X_, y_, "Direct AI-REML");
    log_ << "👉 Starting Direct AI-REML (no eigen decomposition)\n";
    log_ << "   Samples: " << std::to_string(n) << ", Covariates: " << std::to_string(p) << "\n";
    const PhaseThreads team = dense_fit_team(n, log_.stream);
    floor_ = variance_floor(y_);
    const HE_result start = compute_single_reml_he_initial(K_, X_, y_, log_, "Direct", true, units_);
    sigma_a2_ = start.sigma_a2;
    sigma_e2_ = start.sigma_e2;

    log_ << "\n" << right_aligned("Iter", 10) << right_aligned("LogLik", 15) << right_aligned("sigma_a2", 15)
         << right_aligned("sigma_e2", 15) << right_aligned("Delta_LL", 12) << right_aligned("step", 10) << "\n"
         << std::string(77, '-') << "\n";

    const RemlDriverSettings settings =
        dense_reml_driver_settings(max_iter, floor_, LoglChange::AbsoluteBetweenRows, CONVERGENCE_TOL, RejectedStep::StopAfterChangeTest);
    RemlDriverState state;
    try {
        state = run_reml_driver([this](const Eigen::VectorXd& sigma, bool want_ai,
                                       int) { return evaluation(sigma, want_ai); },
                                Eigen::Vector2d(sigma_a2_, sigma_e2_), "HE", settings,
                                [this](const RemlIterationStart& at) { return step(at); },
                                [this](const RemlIterationReport& r) { return print_row(r); });
    } catch (const std::exception& e) {
        log_ << "\n❌ Error at iteration " << std::to_string(iteration_) << ": " << e.what() << "\n";
        throw;
    }
    sigma_a2_ = state.sigma[0];
    sigma_e2_ = state.sigma[1];
    if (state.converged) return converge(state.iterations, last_);
    log_ << "\n⚠️  Max iterations reached\n";
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return make_dense_single_variance_record(false, sigma_a2_, sigma_e2_, nan, nan, nan, state.iterations);
}

template <typename Scalar>
bool loglik_at(const KMatrix<Scalar>& K, const Eigen::MatrixXd& X, const Eigen::VectorXd& y, double sigma_a2,
               double sigma_e2, double& loglik) {
    check_dense_single_trait_dimensions(K.rows(), K.cols(), X, y, "Direct AI-REML");
    Eigen::MatrixXd buffer;
    bool jittered = false;
    return direct_loglik_into(K, X, y, variance_floor(y), sigma_a2, sigma_e2, buffer, loglik, jittered);
}

}  // namespace

bool direct_reml_loglik(const Eigen::MatrixXf& K, const Eigen::MatrixXd& X, const Eigen::VectorXd& y, double sigma_a2,
                        double sigma_e2, double& loglik) {
    return loglik_at(K, X, y, sigma_a2, sigma_e2, loglik);
}

bool direct_reml_loglik(const Eigen::MatrixXd& K, const Eigen::MatrixXd& X, const Eigen::VectorXd& y, double sigma_a2,
                        double sigma_e2, double& loglik) {
    return loglik_at(K, X, y, sigma_a2, sigma_e2, loglik);
}

DenseSingleVarianceRecord Tolvary_direct(Logger& logger, const Eigen::MatrixXf& K, const Eigen::MatrixXd& X,
                                         const Eigen::VectorXd& y, int max_iter, StepMethod step_method,
                                         const TraitScale& units) {
    return DirectReml<float>(logger, K, X, y, step_method, units).run(max_iter);
}

DenseSingleVarianceRecord Tolvary_direct(Logger& logger, const Eigen::MatrixXd& K, const Eigen::MatrixXd& X,
                                         const Eigen::VectorXd& y, int max_iter, StepMethod step_method,
                                         const TraitScale& units) {
    return DirectReml<double>(logger, K, X, y, step_method, units).run(max_iter);
}

}  // namespace quennix
