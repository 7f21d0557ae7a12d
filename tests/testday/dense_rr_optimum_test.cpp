// The dense exact test-day fit against an independent maximum of the REML
// likelihood: records with real genetic and permanent-environment curves,
// the textbook V-form likelihood with its analytic gradient written out in
// the test, maximised by BFGS from three starts. Both step rules of the
// program must land on that maximum.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "rr_fixture.h"
#include "testday/dense_rr_fit.h"
#include "testday/test_day_data.h"

namespace quennix {

namespace {

using rrfix::Covariances;
using rrfix::ModelInputs;

// Parameters of the oracle: the lower Cholesky factors of Ka and Kpe with log
// diagonals, then log class variances (its own packing and unpacking).
struct OracleModel {
    // Held by reference, so the inputs must outlive the model.
    const ModelInputs& in;
    int b, C;
    Eigen::MatrixXd Kr, Gr;

    OracleModel(const ModelInputs& inputs, int n_coef, int n_classes) : in(inputs), b(n_coef), C(n_classes) {
        const Eigen::Index n = in.Phi.rows();
        Kr.resize(n, n);
        Gr.resize(n, n);
        for (Eigen::Index i = 0; i < n; ++i)
            for (Eigen::Index j = 0; j < n; ++j) {
                const int ai = in.animal[static_cast<std::size_t>(i)], aj = in.animal[static_cast<std::size_t>(j)];
                // A is indexed by animal and Kr by record: the relationship of two animals is
                // repeated for each pair of their records.
                Kr(i, j) = in.A(ai, aj);
                Gr(i, j) = ai == aj ? 1.0 : 0.0;
            }
    }
    // Two factors of b (b + 1) / 2 entries each, then C classes: b = 2 and C = 3 give 9.
    int size() const { return b * (b + 1) + C; }

    // Reads one lower triangle by rows, starting at offset. The exponential keeps the diagonal
    // positive, so the search can move freely without a constraint on x.
    Eigen::MatrixXd factor(const Eigen::VectorXd& x, int offset) const {
        Eigen::MatrixXd L = Eigen::MatrixXd::Zero(b, b);
        for (int i = 0, t = offset; i < b; ++i)
            for (int j = 0; j <= i; ++j, ++t) L(i, j) = i == j ? std::exp(x[t]) : x[t];
        return L;
    }
    Covariances covariances(const Eigen::VectorXd& x) const {
        const Eigen::MatrixXd La = factor(x, 0), Lpe = factor(x, b * (b + 1) / 2);
        return {La * La.transpose(), Lpe * Lpe.transpose(), x.tail(C).array().exp().matrix()};
    }

    // logL = -(log|V| + log|X'V^-1X| + y'Py)/2 and its gradient
    // dlogL/dx_t = (-tr(P dV_t) + (Py)' dV_t (Py))/2.
    double value(const Eigen::VectorXd& x, Eigen::VectorXd* grad) const {
        // Builds V, its inverse and P outright, which is affordable for a data set of this size.
        // The gradient is filled only when a pointer is passed.
        const Covariances cov = covariances(x);
        const Eigen::MatrixXd V = rrfix::dense_V(in, cov);
        const Eigen::LLT<Eigen::MatrixXd> llt(V);
        // Minus infinity marks a point where V cannot be factored; the line search then shortens
        // its step. grad is left as it was in that case.
        if (llt.info() != Eigen::Success) return -std::numeric_limits<double>::infinity();
        const Eigen::MatrixXd Vinv = llt.solve(Eigen::MatrixXd::Identity(V.rows(), V.cols()));
        const Eigen::MatrixXd VinvX = Vinv * in.X;
        const Eigen::MatrixXd XVX = in.X.transpose() * VinvX;
        const Eigen::LLT<Eigen::MatrixXd> xllt(XVX);
        const Eigen::MatrixXd P = Vinv - VinvX * xllt.solve(VinvX.transpose());
        const Eigen::VectorXd Py = P * in.y;
        // The log determinant is twice the sum of the logs of the Cholesky diagonal, which avoids
        // overflow in the determinant itself.
        const double logdetV = 2.0 * llt.matrixLLT().diagonal().array().log().sum();
        const double logdetX = 2.0 * xllt.matrixLLT().diagonal().array().log().sum();
        const double logL = -0.5 * (logdetV + logdetX + in.y.dot(Py));
        if (grad) {
            grad->resize(size());
            // A change dK of a covariance changes V by (Phi dK Phi') times the kernel,
            // elementwise. The trace tr(P dV) is then the sum of dK times this small b by b
            // matrix, so one matrix serves all entries of a factor.
            const Eigen::MatrixXd tr_g = in.Phi.transpose() * P.cwiseProduct(Kr) * in.Phi;
            const Eigen::MatrixXd tr_pe = in.Phi.transpose() * P.cwiseProduct(Gr) * in.Phi;
            // The same rearrangement for the quadratic form (Py)' dV (Py), with Py on both sides
            // of the kernel in place of P.
            const Eigen::MatrixXd q_g = in.Phi.transpose() * Py.asDiagonal() * Kr * Py.asDiagonal() * in.Phi;
            const Eigen::MatrixXd q_pe = in.Phi.transpose() * Py.asDiagonal() * Gr * Py.asDiagonal() * in.Phi;
            int t = 0;
            for (int block = 0; block < 2; ++block) {
                const Eigen::MatrixXd L = factor(x, block * b * (b + 1) / 2);
                const Eigen::MatrixXd& tr = block == 0 ? tr_g : tr_pe;
                const Eigen::MatrixXd& q = block == 0 ? q_g : q_pe;
                for (int i = 0; i < b; ++i)
                    for (int j = 0; j <= i; ++j, ++t) {
                        Eigen::MatrixXd E = Eigen::MatrixXd::Zero(b, b);
                        // A diagonal entry is stored as a log, so its derivative is the element
                        // itself; an entry below the diagonal has derivative 1.
                        E(i, j) = i == j ? L(i, i) : 1.0;
                        const Eigen::MatrixXd dK = E * L.transpose() + L * E.transpose();
                        (*grad)[t] = 0.5 * (-(dK.cwiseProduct(tr)).sum() + (dK.cwiseProduct(q)).sum());
                    }
            }
            // t runs on from the two blocks. The derivative of V by a log class variance is that
            // variance on the diagonal of the class's records and zero elsewhere, so only P(i, i)
            // and Py[i] squared are needed.
            for (int c = 0; c < C; ++c, ++t) {
                double trace = 0.0, quad = 0.0;
                for (Eigen::Index i = 0; i < P.rows(); ++i)
                    if (in.klass[static_cast<std::size_t>(i)] == c) trace += P(i, i), quad += Py[i] * Py[i];
                (*grad)[t] = 0.5 * cov.resid[c] * (-trace + quad);
            }
        }
        return logL;
    }
};

// BFGS on -logL with a backtracking Armijo search, to a gradient of 1e-6 or
// until three steps in a row gain less than 1e-12.
Eigen::VectorXd bfgs_maximum(const OracleModel& model, Eigen::VectorXd x) {
    const int n = model.size();
    Eigen::VectorXd g;
    double f = model.value(x, &g);
    // The small scale keeps the first step short, a tenth of the gradient, before any curvature is
    // known.
    Eigen::MatrixXd H = Eigen::MatrixXd::Identity(n, n) * 0.1;  // inverse Hessian of -logL
    int stalled = 0;
    for (int iter = 0; iter < 500 && g.lpNorm<Eigen::Infinity>() > 1e-6 && stalled < 3; ++iter) {
        Eigen::VectorXd d = H * g;  // ascent direction
        // If H no longer gives an uphill direction, it goes back to the scaled identity and d to a
        // plain gradient step.
        if (d.dot(g) <= 0) H.setIdentity(), H *= 0.1, d = H * g;
        double step = 1.0;
        Eigen::VectorXd x_new, g_new;
        double f_new = -std::numeric_limits<double>::infinity();
        // Halves the step until the gain reaches a small share of what the slope promises. A trial
        // with an infinite value fails the test and is halved as well.
        for (int k = 0; k < 60; ++k, step *= 0.5) {
            x_new = x + step * d;
            f_new = model.value(x_new, &g_new);
            if (std::isfinite(f_new) && f_new >= f + 1e-4 * step * d.dot(g)) break;
        }
        // Written as a negation so that a NaN ends the search too; x then stays at the last
        // accepted point.
        if (!(f_new >= f)) break;
        const Eigen::VectorXd s = x_new - x, yv = g - g_new;  // gradient change of -logL
        const double sy = s.dot(yv);
        // The update keeps H positive definite only if s'y is positive. With too little curvature
        // along the step the old H is kept.
        if (sy > 1e-12) {
            const Eigen::MatrixXd I = Eigen::MatrixXd::Identity(n, n);
            H = (I - s * yv.transpose() / sy) * H * (I - yv * s.transpose() / sy) + s * s.transpose() / sy;
        }
        stalled = f_new - f < 1e-12 ? stalled + 1 : 0;
        x = x_new, f = f_new, g = g_new;
    }
    return x;
}

// The inverse of OracleModel::covariances, in the same order. Ka = [4, 0.8; 0.8, 1.2] has the
// factor entries 2, 0.4 and sqrt(1.04), stored as 0.693, 0.4 and 0.0196. The matrices must be
// positive definite for the logs to exist.
Eigen::VectorXd oracle_point(const Eigen::MatrixXd& Ka, const Eigen::MatrixXd& Kpe, const Eigen::VectorXd& resid) {
    const int b = static_cast<int>(Ka.rows());
    Eigen::VectorXd x(b * (b + 1) + resid.size());
    int t = 0;
    for (const Eigen::MatrixXd* K : {&Ka, &Kpe}) {
        const Eigen::MatrixXd L = Eigen::LLT<Eigen::MatrixXd>(*K).matrixL();
        for (int i = 0; i < b; ++i)
            for (int j = 0; j <= i; ++j, ++t) x[t] = i == j ? std::log(L(i, i)) : L(i, j);
    }
    for (Eigen::Index c = 0; c < resid.size(); ++c) x[t++] = std::log(resid[c]);
    return x;
}

// Variances on the eleven-point DIM grid of the observed range.
Eigen::MatrixXd curves(const Covariances& cov, const ModelInputs& in, double lo, double hi,
                       const std::vector<double>& breaks) {
    Eigen::MatrixXd out(11, 3);
    for (int i = 0; i <= 10; ++i) {
        // d walks the observed range in tenths, and x is the same day scaled to -1 at lo and 1 at
        // hi.
        const double d = lo + i * (hi - lo) / 10.0, x = 2.0 * (d - lo) / (hi - lo) - 1.0;
        Eigen::VectorXd phi(in.Phi.cols());
        for (Eigen::Index k = 0; k < phi.size(); ++k) phi[k] = rrfix::legendre_closed(static_cast<int>(k), x);
        // Counts the breaks strictly below d, so a day equal to a break stays in the lower class:
        // with breaks 60 and 200, day 60 is in class 0 and day 61 in class 1.
        std::size_t c = 0;
        while (c < breaks.size() && d > breaks[c]) ++c;
        out.row(i) << phi.dot(cov.Ka * phi), phi.dot(cov.Kpe * phi), cov.resid[static_cast<Eigen::Index>(c)];
    }
    return out;
}

// Entry (i, j) of a covariance matrix relative to the scale of its diagonal.
void expect_covariance_near(const Eigen::MatrixXd& got, const Eigen::MatrixXd& want, double tol, const char* what) {
    ASSERT_EQ(got.rows(), want.rows()) << what;
    for (Eigen::Index i = 0; i < want.rows(); ++i)
        for (Eigen::Index j = 0; j < want.cols(); ++j) {
            // An off-diagonal entry can be near zero, where a purely relative tolerance would be
            // too strict. For Kpe near its true values the scale is sqrt(3.0 * 0.9), about 1.64,
            // and not 0.5.
            const double scale = std::max(std::abs(want(i, j)), std::sqrt(want(i, i) * want(j, j)));
            EXPECT_NEAR(got(i, j), want(i, j), tol * scale) << what << " (" << i << ", " << j << ")";
        }
}

TEST(DenseRRFit, BothStepRulesReachTheIndependentMaximum) {
    rrfix::TrueCovariances truth;
    truth.Ka.resize(2, 2);
    truth.Ka << 4.0, 0.8, 0.8, 1.2;
    truth.Kpe.resize(2, 2);
    truth.Kpe << 3.0, -0.5, -0.5, 0.9;
    truth.resid = {6.0, 4.0, 5.0};
    truth.breaks = {60, 200};
    const rrfix::Simulated s = rrfix::simulate_curves(60, 10, truth, 4701);
    testutil::TempDir dir;
    testutil::write_file(dir.file("td.txt"), rrfix::file_text(s));
    std::ostringstream quiet;
    // The order 1 passed here must match the two coefficients given to the inputs and the oracle
    // below.
    const DenseTestDayRRData data =
        read_test_day_rr_dense_data(dir.file("td.txt"), s.ids, 1, 2, 3, {3}, {}, 1, truth.breaks, quiet);
    const Eigen::MatrixXd Kr = build_rr_record_kinship(s.A, data);
    const ModelInputs in = rrfix::model_inputs(s.records, data.X, 2, truth.breaks, s);
    const OracleModel oracle(in, 2, 3);

    // Three starts: the truth, a flat start with a fifth of the variance in
    // each effect, and a start with the curve covariances swapped.
    double var_y = (in.y.array() - in.y.mean()).square().sum() / (in.y.size() - 1);
    // With 0.2 for each of the two effects, the intercept shares add up to 0.2 + 0.2 + 0.6 = 1
    // times the variance of y.
    const Eigen::Vector3d flat_resid = Eigen::Vector3d::Constant(0.6 * var_y);
    const std::vector<Eigen::VectorXd> starts = {
        oracle_point(truth.Ka, truth.Kpe, Eigen::Vector3d(6.0, 4.0, 5.0)),
        oracle_point(Eigen::Matrix2d::Identity() * 0.2 * var_y, Eigen::Matrix2d::Identity() * 0.2 * var_y,
                     flat_resid),
        oracle_point(truth.Kpe, truth.Ka, Eigen::Vector3d(3.0, 8.0, 3.0))};
    Eigen::VectorXd best;
    double best_logL = -std::numeric_limits<double>::infinity();
    std::vector<double> start_logL;
    for (const Eigen::VectorXd& x0 : starts) {
        const Eigen::VectorXd x = bfgs_maximum(oracle, x0);
        const double l = oracle.value(x, nullptr);
        start_logL.push_back(l);
        if (l > best_logL) best_logL = l, best = x;
    }
    // Agreement of all three searches is checked before the best one serves as the reference, so a
    // search that stopped early or at a lower peak shows here.
    for (double l : start_logL) EXPECT_NEAR(l, best_logL, 1e-6) << "the oracle's starts disagree";
    const Covariances want = oracle.covariances(best);
    const Eigen::MatrixXd want_curves = curves(want, in, data.dim_min, data.dim_max, truth.breaks);

    for (RRStepRule rule : {RRStepRule::Dogleg, RRStepRule::LineSearch}) {
        SCOPED_TRACE(rule == RRStepRule::Dogleg ? "dogleg" : "line search");
        std::ostringstream log;
        const TestDayRRDenseFit fit = fit_test_day_rr_dense(data, Kr, 100, log, rule);
        ASSERT_TRUE(fit.ok) << log.str();
        EXPECT_TRUE(fit.converged) << log.str();
        // The logL tolerance is much tighter than the 1e-3 on the covariances below: near a
        // maximum, a small shift of the parameters changes logL only to second order.
        EXPECT_NEAR(fit.logL, best_logL, 1e-6) << log.str();
        expect_covariance_near(fit.eval.Ka, want.Ka, 1e-3, "Ka");
        expect_covariance_near(fit.eval.Kpe, want.Kpe, 1e-3, "Kpe");
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(fit.eval.resid_var[c], want.resid[c], 1e-3 * want.resid[c]);
        const Covariances got{fit.eval.Ka, fit.eval.Kpe, fit.eval.resid_var};
        // The curves use the same DIM range and breaks as the reference, so row i is the same day
        // in both. They test the variances over the lactation range, where errors in single
        // coefficients combine.
        const Eigen::MatrixXd got_curves = curves(got, in, data.dim_min, data.dim_max, truth.breaks);
        for (Eigen::Index i = 0; i < 11; ++i)
            for (Eigen::Index k = 0; k < 3; ++k)
                EXPECT_NEAR(got_curves(i, k), want_curves(i, k), 1e-3 * want_curves(i, k)) << "curve " << i;
    }
}

}  // namespace

}  // namespace quennix
