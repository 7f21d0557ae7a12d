/*
 * Evaluates the REML log-likelihood at one variance pair after another while touching K as little
 * as possible. The quadrature of K runs once per fit, and each pair then only remaps its nodes to
 * get log|V| and the traces. A block solve for [X r_ols] supplies the other terms, the GLS
 * estimate and Py. Trials solve from copies of the warm starts, and adopting an evaluated point is
 * what moves the starts to it. The probes must be computed before the first evaluation, because an
 * empty set yields zeros, not an error.
 */
#include "reml_single/pcg_slq_likelihood.h"

#include <cmath>
#include <utility>

#include "numerics/block_pcg.h"
#include "numerics/jitter.h"
#include "numerics/logdet.h"

namespace quennix {

namespace {

constexpr double S_RIDGE = 1e-10;

}  // namespace

// K, X and y are kept by reference and must outlive the fit. The warm starts are zero, so the
// first solve starts from nothing.
PcgSlqFit::PcgSlqFit(const PcgSlqKinship& K_, const Eigen::MatrixXd& X_, const Eigen::VectorXd& y_,
                     const PcgSlqSettings& settings_)
    : K(K_), X(X_), y(y_), settings(settings_), b_ols(X_.colPivHouseholderQr().solve(y_)), r_ols(y_ - X_ * b_ols),
      kdiag(K_.diagonal()),
      warm_cols_y(Eigen::MatrixXd::Zero(X_.rows(), X_.cols() + 1)),
      warm_P_solves(Eigen::MatrixXd::Zero(X_.rows(), 2)) {}

void precompute_slq_probes(PcgSlqFit& fit) {
    const PcgSlqKinship& K = fit.K;
    const BlockOperator K_block_op = [&K](const Eigen::MatrixXd& in, Eigen::MatrixXd& out) { K.multiply(in, out); };
    // The same probes then serve every pair, so differences in log|V| between pairs carry no fresh
    // sampling noise.
    fit.probes = slq_precompute_dense_block_op(static_cast<int>(K.n()), fit.settings.probes,
                                               fit.settings.lanczos_steps, fit.settings.probe_seed, K_block_op);
}

SlqTraces slq_traces(const std::vector<SLQProbe>& probes, const VariancePair& pair) {
    SlqTraces t;
    if (probes.empty()) return t;
    double logdet_squares = 0.0;
    for (const SLQProbe& probe : probes) {
        double logdet = 0.0, inv = 0.0, invK = 0.0;
        for (Eigen::Index j = 0; j < probe.nodes.size(); ++j) {
            const double theta = probe.nodes[j], w = probe.weights[j];
            // V's eigenvalue for this node. With theta = 2, sa2 = 0.5 and se2 = 1 it is 2, so the
            // node adds w log 2, w/2 and w to the three sums.
            const double v = pair.sa2 * theta + pair.se2;
            logdet += w * std::log(v);
            inv += w / v;
            invK += w * theta / v;
        }
        t.logdet_V += logdet * probe.z2;
        logdet_squares += (logdet * probe.z2) * (logdet * probe.z2);
        t.tr_Vinv += probe.z2 * inv;
        t.tr_VinvK += probe.z2 * invK;
    }
    const double m = static_cast<double>(probes.size());
    if (probes.size() > 1) {
        // Sample variance from the running sums, which is why the division by m comes only
        // afterwards. Probe values 10 and 14 give (296 - 288) / 1 = 8 and a standard error of
        // sqrt(8 / 2) = 2. Rounding can push the difference slightly below 0, hence the floor.
        const double spread = (logdet_squares - t.logdet_V * t.logdet_V / m) / (m - 1.0);
        t.logdet_V_se = std::sqrt(std::max(spread, 0.0) / m);
    }
    t.logdet_V /= m;
    t.tr_Vinv /= m;
    t.tr_VinvK /= m;
    return t;
}

PcgSlqSolution solve_at_pair(const PcgSlqFit& fit, const VariancePair& pair, Eigen::MatrixXd& solution,
                             double tol) {
    const Eigen::MatrixXd& X = fit.X;
    const Eigen::Index n = X.rows(), p = X.cols();
    Eigen::MatrixXd rhs(n, p + 1);
    rhs.leftCols(p) = X;
    rhs.col(p) = fit.r_ols;

    const Eigen::VectorXd minv = jacobi_inverse_diagonal(fit.kdiag, pair);
    const BlockOperator V_block_op = make_V_block_op(fit.K, pair);
    const BlockOperator jacobi_V_block = make_jacobi_V_block(minv);
    Eigen::MatrixXd residual;
    const BlockPCGInfo info =
        pcg_solve_multi_rhs(V_block_op, jacobi_V_block, rhs, solution, fit.settings.pcg_maxit, tol, &residual);

    // G = [X r]' V^-1 [X r] as B'U + U'R: its error is quadratic in the solver's
    // residual R, where B'U alone errs linearly. log|X'V^-1X| and y'Py come
    // from G, so trial log-likelihoods are accurate far beyond the solver's
    // tolerance and the step rules compare real differences, not solver noise.
    Eigen::MatrixXd gram = rhs.transpose() * solution + solution.transpose() * residual;
    // Removes the small asymmetry left by inexact solves; eval() builds the result in a temporary
    // because gram is on both sides.
    gram = (0.5 * (gram + gram.transpose())).eval();

    PcgSlqSolution out;
    out.pcg_iterations = info.column_steps;
    out.VinvX = solution.leftCols(p);
    out.S = gram.topLeftCorner(p, p);
    out.S_llt.compute(out.S);
    if (!llt_factor_ok(out.S_llt)) {
        // One ridge, no schedule: a design whose S is still not positive definite has no GLS solution.
        out.S.diagonal().array() += S_RIDGE;
        out.S_llt.compute(out.S);
        // The caller still receives V^-1 X, S and the iteration count, but the vectors stay empty
        // and factor_ok stays false.
        if (!llt_factor_ok(out.S_llt)) return out;
    }
    out.factor_ok = true;
    out.logdet_S = logdet_from_llt_small(out.S_llt);
    const Eigen::VectorXd XtVinv_r = gram.col(p).head(p);
    // The step from the least-squares to the GLS coefficients. With X = (1, 1), y = (0, 4) and V =
    // diag(1, 3), b_ols is 2 and r_ols is (-2, 2); S = 4/3 and X'V^-1 r = -4/3 give a shift of -1,
    // so beta = 1 and y'Py = 16/3 - 4/3 = 4.
    const Eigen::VectorXd gls_shift = out.S_llt.solve(XtVinv_r);
    const auto Vinv_r = solution.col(p);
    out.Vinv_y = Vinv_r + out.VinvX * fit.b_ols;
    out.beta = fit.b_ols + gls_shift;
    out.Py = Vinv_r - out.VinvX * gls_shift;
    out.yPy = gram(p, p) - XtVinv_r.dot(gls_shift);
    return out;
}

void adopt_warm_start(PcgSlqFit& fit, const PcgSlqPoint& point) {
    const Eigen::Index p = fit.X.cols();
    fit.warm_cols_y.leftCols(p) = point.VinvX;
    // Undoes the sum formed in solve_at_pair, since the solver's last column belongs to r_ols and
    // not to y.
    fit.warm_cols_y.col(p) = point.Vinv_y - point.VinvX * fit.b_ols;  // V^-1 r_ols
}

double reml_log_likelihood(double logdet_V, double logdet_S, double yPy) {
    return -0.5 * ((logdet_S + yPy) + logdet_V);
}

PcgSlqTrial evaluate_trial(const PcgSlqFit& fit, double sa2, double se2) {
    PcgSlqTrial trial;
    // Written as negated comparisons so that NaN components are rejected as well.
    if (!(sa2 > 0.0) || !(se2 > 0.0)) return trial;
    const VariancePair pair{sa2, se2};
    Eigen::MatrixXd solution = fit.warm_cols_y;
    PcgSlqSolution solved = solve_at_pair(fit, pair, solution, fit.settings.trial_pcg_tol);
    // Handed over before the factorisation check, so a failed trial still carries V^-1 X and S.
    trial.VinvX = std::move(solved.VinvX);
    trial.S = std::move(solved.S);
    if (!solved.factor_ok) return trial;
    const double logL = reml_log_likelihood(slq_traces(fit.probes, pair).logdet_V, solved.logdet_S, solved.yPy);
    // A trial that is not finite can never be accepted, whatever the step rule compares it with.
    if (!std::isfinite(logL)) return trial;
    trial.logL = logL;
    trial.Vinv_y = std::move(solved.Vinv_y);
    trial.Py = std::move(solved.Py);
    trial.beta = std::move(solved.beta);
    trial.ok = true;
    return trial;
}

}  // namespace quennix
