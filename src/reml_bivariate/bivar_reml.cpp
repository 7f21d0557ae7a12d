/*
 * Fits a dense two-trait mixed model by REML over six unconstrained parameters: log variances and
 * atanh correlations, genetic first, then residual. fit() picks the route; the direct, Cholesky
 * and low-rank routes meet in fit_full_dense, which standardises the traits and passes an
 * evaluator and a step search to run_bivar_fit. That function runs the shared REML driver, prints
 * the iteration table and shifts the estimates and logL back to the user's units.
 * make_result_from_theta then derives variances, ratios and their standard errors. Inside the
 * iteration everything is in standardised units, and only printed rows and the result carry the
 * shifts.
 */
#include "reml_bivariate/bivar_reml.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

#include "core/number_text.h"
#include "numerics/randomized_eigen.h"
#include "numerics/trait_scale.h"
#include "reml_bivariate/detail/bivar_fit.h"

namespace quennix {

// The dense routes put these texts in the log and in the result's method field, so the PCG-SLQ one
// also names the solver that really ran.
const char* const BIVAR_LABEL_DIRECT = "direct dense inverse AI-REML";
const char* const BIVAR_LABEL_CHOLESKY = "dense Cholesky AI-REML";
const char* const BIVAR_LABEL_LOWRANK = "low-rank dense approximation";
const char* const BIVAR_LABEL_PCG_SLQ = "PCG-SLQ requested; dense Cholesky AI-REML used";
const char* const BIVAR_LABEL_EIGEN = "eigen-decomposition";

namespace {

// Inverts the average information to get the covariance of theta. The small ridge keeps a nearly
// singular matrix invertible, and LU takes over when the LDLT factorisation reports failure.
Eigen::MatrixXd inverse_with_ridge(const Eigen::MatrixXd& AI) {
    const Eigen::MatrixXd M = AI + 1e-8 * Eigen::MatrixXd::Identity(AI.rows(), AI.cols());
    Eigen::LDLT<Eigen::MatrixXd> ldlt(M);
    if (ldlt.info() == Eigen::Success) return ldlt.solve(Eigen::MatrixXd::Identity(M.rows(), M.cols()));
    return M.partialPivLu().inverse();
}

// Mean square minus squared mean, with divisor n: (1, 2, 3) gives 14/3 - 4 = 0.667. Rounding can
// leave a tiny negative value for a nearly constant trait, which the floor in initial_theta
// absorbs.
double population_variance(const Eigen::VectorXd& y) {
    if (y.size() == 0) return 0.0;
    const double mean = y.mean();
    return y.squaredNorm() / static_cast<double>(y.size()) - mean * mean;
}

}  // namespace

// A template so that the double and float constructors share the same checks and stacking. It does
// not store A; each constructor does that afterwards, once the dimensions have passed. The
// emptiness test comes first so that an absent matrix gets its own message rather than the n x n
// one.
template <typename AMatrix>
void BivarREML::init(const Eigen::VectorXd& y1, const Eigen::VectorXd& y2, const AMatrix& A, const Eigen::MatrixXd& X1,
                     const Eigen::MatrixXd& X2) {
    if (A.rows() == 0) throw std::invalid_argument("A (relationship matrix) must be provided.");
    n_ = y1.size();
    if (y2.size() != n_) throw std::invalid_argument("y1 and y2 must have the same length.");
    if (X1.rows() != n_ || X2.rows() != n_) throw std::invalid_argument("X1 and X2 must have n rows.");
    if (A.rows() != n_ || A.cols() != n_) throw std::invalid_argument("A (relationship matrix) must be n x n");
    y1_ = y1;
    y2_ = y2;
    // Trait 1's n records come first, then trait 2's; X_ and the evaluator's y rely on the same
    // stacking.
    y_.resize(2 * n_);
    y_ << y1, y2;
    X1_ = X1;
    X2_ = X2;
    // Block diagonal, so neither trait's fixed effects touch the other's records. With n = 100, 2
    // and 3 columns give a 200 x 5 matrix.
    X_ = Eigen::MatrixXd::Zero(2 * n_, X1.cols() + X2.cols());
    X_.topLeftCorner(n_, X1.cols()) = X1;
    X_.bottomRightCorner(n_, X2.cols()) = X2;
}

BivarREML::BivarREML(const Eigen::VectorXd& y1, const Eigen::VectorXd& y2, const Eigen::MatrixXd& A,
                     const Eigen::MatrixXd& X1, const Eigen::MatrixXd& X2, int max_iter, double tol, bool verbose,
                     Logger* logger, BivarDenseREMLMethod method, const std::string& method_name, double lowrank_ratio,
                     int lowrank_max_rank, int slq_probes)
    : max_iter_(max_iter), tol_(tol), verbose_(verbose), logger_(logger), method_(method), method_name_(method_name),
      lowrank_ratio_(lowrank_ratio), lowrank_max_rank_(lowrank_max_rank), slq_probes_(slq_probes) {
    init(y1, y2, A, X1, X2);
    A_ = A;
}

// Keeps the relationship matrix in single precision, half the memory of the double form. A_ is not
// filled here, so code needing the matrix must look at A_is_float_ or call
// relationship_as_double().
BivarREML::BivarREML(const Eigen::VectorXd& y1, const Eigen::VectorXd& y2, const Eigen::MatrixXf& A,
                     const Eigen::MatrixXd& X1, const Eigen::MatrixXd& X2, int max_iter, double tol, bool verbose,
                     Logger* logger, BivarDenseREMLMethod method, const std::string& method_name, double lowrank_ratio,
                     int lowrank_max_rank, int slq_probes)
    : max_iter_(max_iter), tol_(tol), verbose_(verbose), logger_(logger), method_(method), method_name_(method_name),
      lowrank_ratio_(lowrank_ratio), lowrank_max_rank_(lowrank_max_rank), slq_probes_(slq_probes) {
    init(y1, y2, A, X1, X2);
    A_float_ = A;
    A_is_float_ = true;
}

// Returns a full n x n copy in either case; at n = 10000 that is about 800 MB.
Eigen::MatrixXd BivarREML::relationship_as_double() const {
    if (A_is_float_) return A_float_.cast<double>();
    return A_;
}

UnpackedParams BivarREML::unpack(const Eigen::VectorXd& theta) {
    UnpackedParams u;
    u.vg1 = std::exp(theta[0]);
    u.vg2 = std::exp(theta[1]);
    u.rG = std::tanh(theta[2]);
    u.covg = u.rG * std::sqrt(u.vg1 * u.vg2);
    u.ve1 = std::exp(theta[3]);
    u.ve2 = std::exp(theta[4]);
    u.rE = std::tanh(theta[5]);
    u.cove = u.rE * std::sqrt(u.ve1 * u.ve2);
    u.G0 << u.vg1, u.covg, u.covg, u.vg2;
    u.R0 << u.ve1, u.cove, u.cove, u.ve2;
    return u;
}

// Fixes the order vg1, vg2, covg, ve1, ve2, cove. make_result_from_theta addresses the entries by
// these positions, so both must change together.
Eigen::VectorXd BivarREML::trans2orig(const Eigen::VectorXd& theta) {
    const UnpackedParams u = unpack(theta);
    Eigen::VectorXd o(6);
    o << u.vg1, u.vg2, u.covg, u.ve1, u.ve2, u.cove;
    return o;
}

// Eigenvalues come in ascending order, so entry 0 is the smallest. A shift of the diagonal moves
// both eigenvalues equally: with a smallest value of -0.5 the shift is 0.5 + 1e-8, which leaves
// 1e-8.
void BivarREML::ensurePD(Eigen::Matrix2d& M) {
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix2d> eig(M, Eigen::EigenvaluesOnly);
    const double smallest = eig.eigenvalues()[0];
    if (smallest <= 1e-12) M.diagonal().array() += std::fabs(smallest) + 1e-8;
}

// Splits each trait's variance evenly between the genetic and residual parts and starts from rG =
// 0.1 and rE = 0. A variance of 1 gives log(0.5) for both parts. Below 2e-6 each half is held at
// 1e-6, so the logarithm stays finite for a constant trait.
Eigen::VectorXd BivarREML::initial_theta(const Eigen::VectorXd& y1, const Eigen::VectorXd& y2) {
    const double v1 = population_variance(y1), v2 = population_variance(y2);
    const double u1 = v1 > 2e-6 ? v1 / 2.0 : 1e-6;
    const double u2 = v2 > 2e-6 ? v2 / 2.0 : 1e-6;
    const double rg = std::clamp(0.1 * std::sqrt(u1 * u2) / std::sqrt(u1 * u2), -0.95, 0.95);
    Eigen::VectorXd theta(6);
    theta << std::log(u1), std::log(u2), std::atanh(rg), std::log(u1), std::log(u2), 0.0;
    return theta;
}

// Carries the covariance of theta to the reported quantities by the delta method, in two stages:
// first to the six variances and covariances through J, then to each ratio through its gradient.
// theta must already be in the user's units.
BivarREMLResult BivarREML::make_result_from_theta(const Eigen::VectorXd& theta, const Eigen::MatrixXd& cov_theta,
                                                  double logL, bool converged, int iterations,
                                                  const std::string& label) {
    BivarREMLResult r;
    const Eigen::VectorXd o = trans2orig(theta);
    Eigen::MatrixXd J(6, 6);
    // Forward differences, one column per element of theta. For a log variance the derivative is
    // the variance itself, so a standard error of 0.1 on log(4) becomes about 0.4 on the variance.
    for (int k = 0; k < 6; ++k) {
        Eigen::VectorXd t = theta;
        t[k] += 1e-6;
        J.col(k) = (trans2orig(t) - o) * 1e6;
    }
    const Eigen::MatrixXd Sigma = J * cov_theta * J.transpose();
    for (int i = 0; i < 6; ++i) {
        r.params[static_cast<std::size_t>(i)] = o[i];
        // Rounding can push a diagonal element slightly below zero; the clamp then yields 0
        // instead of a NaN.
        r.params_se[static_cast<std::size_t>(i)] = std::sqrt(std::max(Sigma(i, i), 0.0));
    }
    const auto delta_se = [&](const Eigen::VectorXd& g) { return std::sqrt(std::max(g.dot(Sigma * g), 0.0)); };
    // The 1e-30 floor in this and the next two ratios prevents a square root of a negative product
    // and a division by zero.
    const auto rG = [](const Eigen::VectorXd& v) { return v[2] / std::sqrt(std::max(v[0] * v[1], 1e-30)); };
    const auto rE = [](const Eigen::VectorXd& v) { return v[5] / std::sqrt(std::max(v[3] * v[4], 1e-30)); };
    const auto rP = [](const Eigen::VectorXd& v) {
        return (v[2] + v[5]) / std::sqrt(std::max((v[0] + v[3]) * (v[1] + v[4]), 1e-30));
    };
    // Differentiates a ratio with respect to the original parameters, so its result pairs with
    // Sigma and not with cov_theta.
    const auto gradient = [&](const auto& f) {
        Eigen::VectorXd g(6);
        const double f0 = f(o);
        for (int k = 0; k < 6; ++k) {
            Eigen::VectorXd v = o;
            v[k] += 1e-6;
            g[k] = (f(v) - f0) * 1e6;
        }
        return g;
    };
    r.rG = rG(o);
    r.rE = rE(o);
    r.rP = rP(o);
    r.rG_se = delta_se(gradient(rG));
    r.rE_se = delta_se(gradient(rE));
    r.rP_se = delta_se(gradient(rP));
    const double s1 = std::max(o[0] + o[3], 1e-30), s2 = std::max(o[1] + o[4], 1e-30);
    r.h2_1 = o[0] / s1;
    r.h2_2 = o[1] / s2;
    // Heritability has a simple exact gradient: ve/s^2 for the genetic variance and -vg/s^2 for
    // the residual one. With vg = 1 and ve = 3 these are 0.1875 and -0.0625. The covariances do
    // not enter, so their entries stay 0.
    Eigen::VectorXd g1 = Eigen::VectorXd::Zero(6), g2 = Eigen::VectorXd::Zero(6);
    g1[0] = o[3] / (s1 * s1);
    g1[3] = -o[0] / (s1 * s1);
    g2[1] = o[4] / (s2 * s2);
    g2[4] = -o[1] / (s2 * s2);
    r.h2_1_se = delta_se(g1);
    r.h2_2_se = delta_se(g2);
    r.method = label;
    r.converged = converged;
    r.iterations = iterations;
    r.logL = logL;
    return r;
}

// BIVAR_EIGEN leaves the switch, so a method value that matches no case also ends in fit_eigen().
BivarREMLResult BivarREML::fit() const {
    switch (method_) {
        case BIVAR_DIRECT: return fit_full_dense(BIVAR_LABEL_DIRECT, false);
        case BIVAR_CHOLESKY: return fit_full_dense(BIVAR_LABEL_CHOLESKY, true);
        case BIVAR_LOWRANK: return fit_lowrank();
        case BIVAR_PCG_SLQ:
            if (verbose_ && logger_ != nullptr) {
                *logger_ << "⚠️  PCG-SLQ is not used for dense bivariate REML because "
                         << "stochastic trace/logdet can give non-monotone updates for the 6-parameter covariance "
                            "model.\n"
                         << "   Using deterministic dense Cholesky AI-REML instead.\n";
            }
            return fit_full_dense(BIVAR_LABEL_PCG_SLQ, true);
        case BIVAR_EIGEN: break;
    }
    return fit_eigen();
}

// Replaces A by a truncated eigen-expansion plus a constant on the diagonal, then runs the
// ordinary Cholesky fit on that matrix. The approximation lies in A alone; the surrogate is still
// a dense n x n problem.
BivarREMLResult BivarREML::fit_lowrank() const {
    const Eigen::MatrixXd Ad = relationship_as_double();
    const int k = static_cast<int>(std::max<Eigen::Index>(1, std::min<Eigen::Index>(n_, lowrank_max_rank_)));
    Eigen::MatrixXd U;
    Eigen::VectorXd e;
    randomized_eig_basic(Ad, k, 10, U, e);
    const int kk = static_cast<int>(e.size());
    const double trace = std::max(Ad.trace(), 1e-30);
    const int p = static_cast<int>(X_.cols());
    // Smallest rank the search may choose: 3 fixed-effect columns give 10 and 8 give 16, limited
    // by the number of eigenpairs available.
    const int m = std::min(kk, std::max(10, 2 * p));
    // Starts at the full count, so all computed eigenpairs are kept when the trace target is not
    // reached.
    int rank = kk;
    double running = 0.0;
    for (int i = 1; i <= kk; ++i) {
        // Negative eigenvalues count as zero here, matching the clamp on lambda below.
        running += std::max(e[i - 1], 0.0);
        if (i >= m && running / trace >= lowrank_ratio_) {
            rank = i;
            break;
        }
    }
    rank = std::max(1, std::min(rank, kk));
    const Eigen::VectorXd lambda = e.head(rank).cwiseMax(0.0);
    const double kept = lambda.sum();
    // Spreads the trace not captured evenly over the remaining directions: trace 100, kept 90, n =
    // 60 and rank 10 give 10 / 50 = 0.2. At full rank there are no such directions, and the test
    // avoids dividing by zero.
    const double iso = rank < n_ ? std::max((trace - kept) / static_cast<double>(n_ - rank), 0.0) : 0.0;
    const Eigen::MatrixXd Ur = U.leftCols(rank);
    // iso is added to the whole diagonal below, kept directions included, so it is taken off
    // first: an eigenvalue of 5 with iso = 0.2 is stored as 4.8 and comes back as 5.
    const Eigen::VectorXd d = (lambda.array() - iso).cwiseMax(0.0).matrix();
    Eigen::MatrixXd approx = Ur * d.asDiagonal() * Ur.transpose();
    approx.diagonal().array() += iso;
    // Removes rounding asymmetry. The eval() forces a temporary, since approx is read through its
    // transpose while being assigned.
    approx = 0.5 * (approx + approx.transpose()).eval();
    if (verbose_ && logger_ != nullptr) {
        Logger& log = *logger_;
        log << "Low-rank bivariate dense REML approximation:\n"
            << "   selected rank: " << rank << " / " << n_ << "\n"
            << "   explained trace ratio: " << detail::fixed_text(100.0 * kept / trace, 4) << "% (target "
            << detail::fixed_text(100.0 * lowrank_ratio_, 4) << "%)\n"
            << "   residual isotropic eigenvalue: " << detail::fixed_text(iso, 4) << "\n";
        if (!(kept / trace >= lowrank_ratio_))
            log << "⚠️  Low-rank target not reached; increase --lowrank-maxrank for better accuracy.\n";
    }
    const BivarREML surrogate(y1_, y2_, approx, X1_, X2_, max_iter_, tol_, verbose_, logger_, BIVAR_CHOLESKY,
                              BIVAR_LABEL_LOWRANK, lowrank_ratio_, lowrank_max_rank_, slq_probes_);
    // Calls the dense fit directly with the low-rank label, so the result does not present itself
    // as a plain Cholesky fit.
    return surrogate.fit_full_dense(BIVAR_LABEL_LOWRANK, true);
}

namespace {

// The improving step search of the full dense fit: the AI step, the same with
// growing damping, a diagonally scaled score step, then one parameter at a
// time; each with step halving, the first candidate not lower than the start
// (within 1e-10) wins.
RemlStepOutcome improving_step(const RemlIterationStart& it) {
    RemlStepOutcome out;
    // Preset to the current point, so a search in which no candidate is accepted returns the start
    // unchanged.
    out.sigma = it.sigma;
    out.logL = it.E.logL;
    const Eigen::VectorXd& g = it.E.score;
    const Eigen::MatrixXd H = 0.5 * (it.E.ai + it.E.ai.transpose());
    // Mean absolute diagonal of H, used to make the damping relative to the information's size:
    // with a mean of 10, lambda = 0.01 adds 0.1 to each diagonal element.
    const double s = std::max(H.diagonal().cwiseAbs().sum() / std::max<double>(1.0, H.rows()), 1e-8);
    const double threshold = it.E.logL - 1e-10;
    const auto try_direction = [&](Eigen::VectorXd d, int tries) {
        const double largest = d.cwiseAbs().maxCoeff();
        // Caps the largest component at 1. On the log scale a variance then changes by at most a
        // factor of e, about 2.72, in one step.
        if (!(largest <= 1.0)) d /= largest;
        if (!(d.cwiseAbs().maxCoeff() > 1e-12)) return false;
        double a = 1.0;
        // A failed evaluation is treated like a decrease: the step is halved and tried again.
        // Eight tries reach down to a = 1/128.
        for (int t = 0; t < tries; ++t, a *= 0.5) {
            const Eigen::VectorXd candidate = it.sigma + a * d;
            double logL = 0.0;
            if (it.trial(candidate, logL) && logL >= threshold) {
                out.accepted = true;
                out.sigma = candidate;
                out.logL = logL;
                out.nr_frac = a;
                out.shown_step = a;
                return true;
            }
        }
        return false;
    };
    for (const double lambda : {0.0, 1e-4, 1e-2, 1.0, 100.0}) {
        Eigen::MatrixXd M = H;
        M.diagonal().array() += lambda * s + 1e-8;
        const Eigen::VectorXd d = M.ldlt().solve(g);
        // A direction that does not point uphill along the score is skipped, because shrinking it
        // would not be expected to raise logL.
        if (!(d.dot(g) > 0.0)) continue;
        if (try_direction(d, 8)) {
            out.label = lambda == 0.0 ? "AI" : "damped-AI";
            return out;
        }
    }
    Eigen::VectorXd scaled(g.size());
    // The divisor is at least s, so a parameter with little information cannot get an outsized
    // step.
    for (Eigen::Index i = 0; i < g.size(); ++i) scaled[i] = g[i] / std::max(std::fabs(H(i, i)), s);
    if (scaled.dot(g) > 0.0 && try_direction(scaled, 6)) {
        out.label = "scaled-score";
        return out;
    }
    // Last resort, which ignores the score and tries both signs. A move of 0.25 multiplies a
    // variance by about 1.28 or 0.78; 18 halvings go down to roughly 2e-6.
    for (Eigen::Index j = 0; j < g.size(); ++j) {
        for (const double sign : {1.0, -1.0}) {
            Eigen::VectorXd d = Eigen::VectorXd::Zero(g.size());
            d[j] = 0.25 * sign;
            if (try_direction(d, 18)) {
                out.label = "coordinate-trust";
                return out;
            }
        }
    }
    return out;
}

}  // namespace

// Shared route of the direct, Cholesky and low-rank fits; use_llt is passed on to the dense
// evaluation. The evaluator holds a copy of the standardised y but only a pointer to this object,
// which suffices because it is used within this call.
BivarREMLResult BivarREML::fit_full_dense(const std::string& label, bool use_llt) const {
    const detail::BivarUnits units = detail::bivar_units(y1_, y2_, X1_, X2_);
    Eigen::VectorXd y(2 * n_);
    y << units.y1, units.y2;
    const RemlEvaluator evaluate = [this, y, use_llt](const Eigen::VectorXd& theta, bool want_ai, int) {
        const BivarDenseEval e = evaluate_dense(theta, y, want_ai, use_llt);
        RemlEvaluation r;
        r.ok = e.ok;
        r.logL = e.logL;
        // Score and AI are copied only when requested; trial steps need logL alone.
        if (want_ai) {
            r.score = e.score;
            r.ai = e.AI;
        }
        return r;
    };
    Logger* log = verbose_ ? logger_ : nullptr;
    if (log != nullptr) *log << "Using " << label << " for dense bivariate REML\n";
    detail::BivarFitControl control;
    control.max_iter = max_iter_;
    control.tol = tol_;
    control.log = log;
    control.label = label;
    control.delta_title = "DeltaLL";
    control.rejected_warning = "Warning: no improving dense REML step found";
    // The start values come from the standardised traits, so they are in the same units as the
    // evaluator's y.
    return detail::run_bivar_fit(evaluate, initial_theta(units.y1, units.y2), improving_step, units, control);
}

namespace detail {

// Standardises each trait and records the constants that undo it. Rescaling by s multiplies
// variances by s^2, which adds 2 log(s) to a log variance and leaves correlations alone, hence the
// zeros. With s = 10 the shift is 4.605, and a scaled variance of 0.5 is reported as 50.
BivarUnits bivar_units(const Eigen::VectorXd& y1, const Eigen::VectorXd& y2, const Eigen::MatrixXd& X1,
                       const Eigen::MatrixXd& X2) {
    BivarUnits u;
    const TraitScale t1 = standardise_trait(X1, y1), t2 = standardise_trait(X2, y2);
    u.y1 = t1.y;
    u.y2 = t2.y;
    u.s1 = t1.s;
    u.s2 = t2.s;
    const double l1 = 2.0 * std::log(u.s1), l2 = 2.0 * std::log(u.s2);
    u.theta_shift << l1, l2, 0.0, l1, l2, 0.0;
    const auto n = static_cast<double>(y1.size());
    // REML logL has n - p degrees of freedom per trait, each contributing -log(s). For n = 100, p
    // = 2 and s = 10 the shift is -98 * 2.3026, about -225.65.
    u.logL_shift = -(n - static_cast<double>(X1.cols())) * std::log(u.s1) -
                   (n - static_cast<double>(X2.cols())) * std::log(u.s2);
    return u;
}

namespace {

// Expects theta already shifted to the user's units. delta is passed as text so that early rows
// can show "-" in place of a number.
std::string table_row(int iter, double logL, const Eigen::VectorXd& theta_user, const std::string& delta) {
    const UnpackedParams u = BivarREML::unpack(theta_user);
    std::string row = right_aligned(std::to_string(iter), 6) + right_aligned(fixed_text(logL, 3), 14);
    const double rg = u.covg / std::sqrt(std::max(u.vg1 * u.vg2, 1e-30));
    for (const double v : {u.vg1, u.vg2, u.covg, u.ve1, u.ve2, rg}) row += right_aligned(fixed_text(v, 4), 12);
    return row + right_aligned(delta, 12);
}

}  // namespace

// theta0, evaluate and phase work in standardised units throughout; units is applied only to
// printed rows and to the returned result. Throws when the likelihood cannot be evaluated at
// theta0.
BivarREMLResult run_bivar_fit(const RemlEvaluator& evaluate, const Eigen::VectorXd& theta0, const RemlStepPhase& phase,
                              const BivarUnits& units, const BivarFitControl& c) {
    // The AI of the latest evaluation with derivatives, for the standard errors
    // when the one at the returned point fails.
    auto last_ai = std::make_shared<Eigen::MatrixXd>(Eigen::MatrixXd::Identity(6, 6));
    // The matrix is held by shared pointer, so copies of this evaluator update the same one.
    // Failed or non-finite evaluations do not overwrite it, and the identity stands in until a
    // first good AI arrives.
    const RemlEvaluator tracked = [&evaluate, last_ai](const Eigen::VectorXd& theta, bool want_ai, int probes) {
        RemlEvaluation e = evaluate(theta, want_ai, probes);
        if (e.ok && want_ai && e.ai.allFinite()) *last_ai = e.ai;
        return e;
    };

    RemlDriverSettings s;
    s.max_iter = c.max_iter;
    s.min_iterations = 3;
    // theta is unconstrained, so no lower bound may act on it; log variances are often negative.
    s.floors = Eigen::VectorXd::Constant(6, -std::numeric_limits<double>::infinity());
    s.clamp_start = false;
    s.on_failed_start = FailedEvaluation::Stop;
    s.stop.first_test = 3;
    s.stop.measure = LoglChange::AbsoluteBetweenRows;
    s.stop.logl_tol = 0.0;  // the observer applies the two-trait change rule
    s.stop.on_rejected = RejectedStep::StopConvergedIfScoreSmall;
    s.stop.score_tol = 1e-4;
    // The closing evaluation is done below instead, through tracked, so that it also refreshes
    // last_ai.
    s.final_evaluation = false;

    Logger* log = c.log;
    if (log != nullptr) {
        std::string head = right_aligned("Iter", 6) + right_aligned("LogL", 14);
        for (const char* t : {"vg1", "vg2", "vg12", "ve1", "ve2", "rG"}) head += right_aligned(t, 12);
        head += right_aligned(c.delta_title, 12);  // bytes: the Greek delta takes two of them
        *log << head << "\n" << std::string(110, '-') << "\n";
    }
    const RemlObserver observer = [&](const RemlIterationReport& r) {
        const int k = r.start.iter;
        const bool moved = r.outcome.accepted;
        if (!moved && log != nullptr) {
            *log << c.rejected_warning << " at iter " << k;
            if (!c.stop_on_rejected)
                *log << " (|score|=" << scientific_text(r.start.E.score.norm(), 3) << ")";
            *log << "\n";
        }
        // From iteration 3 on, a rejected step ends the observer here and no table row is printed.
        // In iterations 1 and 2 the row is still printed, with the starting values.
        if (!moved && k >= 3) return c.stop_on_rejected ? RemlVerdict::Stop : RemlVerdict::FollowRules;
        const double row_logL = moved ? r.outcome.logL : r.start.E.logL;
        const Eigen::VectorXd& theta = moved ? r.outcome.sigma : r.start.sigma;
        if (log != nullptr) {
            // The first two rows show "-" because the change test does not apply before iteration
            // 3.
            std::string row = table_row(k, row_logL + units.logL_shift, theta + units.theta_shift,
                                        k <= 2 ? "-" : scientific_text(r.change, 2));
            if (!r.outcome.label.empty() && r.outcome.label != "AI")
                row += "  [" + r.outcome.label + ", step=" + fixed_text(r.outcome.shown_step, 3) + "]";
            *log << row << "\n";
        }
        // Changes of logL are the same in any units and for any n, so the test is
        // on the change itself; a change relative to |logL| would stop a fit of
        // many records with its estimates still moving in the third digit.
        if (k >= 3 && r.change < 10.0 * c.tol) {
            // The limit is ten times the tolerance: tol = 1e-4 accepts a change in logL below
            // 1e-3.
            if (log != nullptr) *log << "\n✓ Converged at iteration " << k << "\n";
            return RemlVerdict::Converged;
        }
        return RemlVerdict::FollowRules;
    };
    const RemlDriverState state = run_reml_driver(tracked, theta0, c.label, s, phase, observer);
    if (!state.ok) throw std::runtime_error("dense bivariate REML: likelihood could not be evaluated at the start values");
    // More iterations than trace records means that an iteration was begun but left no record.
    if (log != nullptr && static_cast<std::size_t>(state.iterations) > state.trace.size())
        *log << "Warning: dense REML evaluation failed at iter " << state.iterations << "\n";

    double logL = state.logL;
    // Evaluates once more with derivatives at the final point, so the standard errors belong to
    // the returned estimates. If this fails, the driver's logL and the last usable AI are kept. It
    // has to precede the inversion of *last_ai below.
    const RemlEvaluation final_eval = checked_reml_evaluation(tracked, state.sigma, true, 0);
    if (final_eval.ok) logL = final_eval.logL;
    const int iterations = static_cast<int>(state.trace.size());
    // The shift is a constant added to theta, so it does not alter the covariance and the inverse
    // AI needs no rescaling.
    return BivarREML::make_result_from_theta(state.sigma + units.theta_shift, inverse_with_ridge(*last_ai),
                                             logL + units.logL_shift, state.converged, iterations, c.label);
}

}  // namespace detail

}  // namespace quennix
