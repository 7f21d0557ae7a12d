/*
 * Computes the REML log-likelihood, and on request its score and average information, from the
 * kernels' factors alone. One evaluation stacks the scaled eigenvectors into W, factorises the R x
 * R core, solves for X and y, factorises X'V^-1 X, and only then forms the derivative terms from
 * those same pieces. Shape errors throw, while numerical failure returns a result that is not ok
 * with logL at minus infinity. Nothing is kept between calls, so each sigma is evaluated afresh.
 */
#include "reml_multi/lowrank_evaluation.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "numerics/jitter.h"
#include "numerics/logdet.h"

namespace quennix {

namespace {

// c is both inverted and put through a logarithm, so it must stay above zero.
constexpr double C_FLOOR = 1e-12;
constexpr double RIDGE_FACTOR = 1e-10;

// (M + M') / 2 with max(mean |M_ii|, 1) 1e-10 added to the diagonal, factorised.
bool factor_ridged(Eigen::MatrixXd M, Eigen::LDLT<Eigen::MatrixXd>& ldlt) {
    // The eval() builds the sum in a temporary; without it M would be overwritten while its own
    // transpose is still being read.
    M = (0.5 * (M + M.transpose())).eval();
    // A mean |M_ii| of 50 adds 5e-9, and a mean of 0.2 adds 1e-10, since the scale never drops
    // below 1.
    M.diagonal().array() += std::max(M.diagonal().cwiseAbs().mean(), 1.0) * RIDGE_FACTOR;
    ldlt.compute(M);
    return ldlt_factor_ok(ldlt);
}

// The Woodbury pieces of one evaluation.
struct LowRankV {
    double iota = 1.0;               // 1 / c
    Eigen::MatrixXd W;               // n x R
    Eigen::LDLT<Eigen::MatrixXd> M;  // I + W'W / c, ridged; unused when R = 0

    // V^-1 B = iota B - iota^2 W M^-1 W'B.
    Eigen::MatrixXd solve(const Eigen::MatrixXd& B) const {
        Eigen::MatrixXd out = iota * B;
        // With R = 0 the core was never factorised and V is just c I, so the first term is the
        // whole answer. The brackets keep the products at n x R and R x R size.
        if (W.cols() > 0) out.noalias() -= (iota * iota) * (W * M.solve(W.transpose() * B));
        return out;
    }
};

}  // namespace

MultiLowRankEval eval_multi_reml_lowrank(const std::vector<MultiLowRankComponent>& components,
                                         const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                         const Eigen::VectorXd& sigma, bool want_ai) {
    MultiLowRankEval result;
    const Eigen::Index n = y.size(), p = X.cols();
    const int K = static_cast<int>(components.size());
    if (n < 1 || p < 1) return result;
    if (sigma.size() != K + 1)
        throw std::invalid_argument("eval_multi_reml_lowrank: " + std::to_string(sigma.size()) +
                                    " variance components for " + std::to_string(K) + " kernels and the residual");
    if (X.rows() != n) throw std::invalid_argument("eval_multi_reml_lowrank: the design's rows differ from n");
    Eigen::Index R = 0;
    for (const auto& c : components) {
        if (c.U.rows() != n || c.U.cols() != c.rank || c.lambda.size() != c.rank)
            throw std::invalid_argument("eval_multi_reml_lowrank: a factor does not fit " + std::to_string(n) +
                                        " records");
        R += c.rank;
    }

    LowRankV V;
    double c0 = sigma[K];
    // Each isotropic remainder acts like extra residual variance: sigma = (0.5, 0.3, 0.2) with
    // remainders 0.1 and 0.02 gives c = 0.2 + 0.05 + 0.006 = 0.256.
    for (int k = 0; k < K; ++k) c0 += sigma[k] * components[static_cast<std::size_t>(k)].resid_per_dim;
    const double c = std::max(c0, C_FLOOR);
    V.iota = 1.0 / c;
    V.W.resize(n, R);
    Eigen::Index col = 0;
    for (int k = 0; k < K; ++k) {
        const MultiLowRankComponent& comp = components[static_cast<std::size_t>(k)];
        // The square root makes W W' equal the sum of sigma_k U_k L_k U_k': sigma 0.5 and lambda 8
        // scale the vector by 2. A negative sigma gives zero columns instead of NaN.
        for (int j = 0; j < comp.rank; ++j, ++col)
            V.W.col(col) = std::sqrt(std::max(sigma[k] * comp.lambda[j], 0.0)) * comp.U.col(j);
    }
    Eigen::MatrixXd WtW;
    if (R > 0) {
        // Kept in its own matrix because the trace of V^-1 needs it again without the identity and
        // the ridge.
        WtW = V.W.transpose() * V.W;
        if (!factor_ridged(Eigen::MatrixXd::Identity(R, R) + V.iota * WtW, V.M)) return result;
    }

    const Eigen::MatrixXd VinvX = V.solve(X);
    const Eigen::VectorXd Vinvy = V.solve(y);
    Eigen::LDLT<Eigen::MatrixXd> S;
    if (!factor_ridged(X.transpose() * VinvX, S)) return result;
    // P B = V^-1 B - V^-1 X S^-1 X'V^-1 B.
    auto project = [&](const Eigen::MatrixXd& B) -> Eigen::MatrixXd {
        const Eigen::MatrixXd VinvB = V.solve(B);
        return VinvB - VinvX * S.solve(X.transpose() * VinvB);
    };
    const Eigen::VectorXd Py = Vinvy - VinvX * S.solve(X.transpose() * Vinvy);
    // Example: n = 3, c = 0.5 and one column with W'W = 2 give a core of 1 + 2 / 0.5 = 5, so
    // log|V| = 3 log 0.5 + log 5 = log 0.625, ridge aside.
    const double logdet_V = static_cast<double>(n) * std::log(c) + (R > 0 ? logDet_fast(V.M) : 0.0);
    const double logL = -0.5 * (logdet_V + logDet_fast(S) + y.dot(Py));
    if (!std::isfinite(logL)) return result;
    result.ok = true;
    result.logL = logL;
    result.Py = Py;
    if (!want_ai) return result;

    // tr P = tr V^-1 - tr(S^-1 (V^-1 X)'(V^-1 X)), with tr V^-1 = n iota -
    // iota^2 tr(M^-1 W'W): the trace without the n x n projection.
    double trace_P = static_cast<double>(n) * V.iota;
    // In the example above this is 3 * 2 - 4 * (2 / 5) = 4.4, matching eigenvalues 0.5, 0.5 and
    // 2.5 of V.
    if (R > 0) trace_P -= V.iota * V.iota * V.M.solve(WtW).trace();
    trace_P -= S.solve(VinvX.transpose() * VinvX).trace();

    Eigen::VectorXd traces(K + 1);
    Eigen::MatrixXd G(n, K + 1);
    for (int k = 0; k < K; ++k) {
        const MultiLowRankComponent& comp = components[static_cast<std::size_t>(k)];
        // tr(P U L U') = sum_j lambda_j u_j' P u_j.
        const Eigen::MatrixXd PU = project(comp.U);
        traces[k] = comp.resid_per_dim * trace_P + (comp.U.cwiseProduct(PU).colwise().sum().transpose().array() *
                                                    comp.lambda.array()).sum();
        // Column k is dV/dsigma_k times Py, worked from the right so that the n x n kernel is
        // never built.
        G.col(k) = comp.resid_per_dim * Py + comp.U * comp.lambda.cwiseProduct(comp.U.transpose() * Py);
    }
    traces[K] = trace_P;
    G.col(K) = Py;
    const Eigen::MatrixXd PG = project(G);
    // One projection of all K + 1 columns gives every entry (dV_i Py)' P (dV_j Py) / 2; the next
    // line removes the asymmetry left by rounding.
    const Eigen::MatrixXd A = 0.5 * G.transpose() * PG;
    result.ai = 0.5 * (A + A.transpose());
    // Each entry is half of Py' dV_k Py minus tr(P dV_k), so a positive one means logL rises with
    // that component.
    result.score = 0.5 * (G.transpose() * Py - traces);
    return result;
}

MultiREMLEvalCommon eval_multi_reml_lowrank_common(const std::vector<MultiLowRankComponent>& components,
                                                   const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                                   const Eigen::VectorXd& sigma, bool want_ai) {
    MultiLowRankEval e = eval_multi_reml_lowrank(components, X, y, sigma, want_ai);
    MultiREMLEvalCommon out;
    out.ok = e.ok;
    out.logL = e.logL;
    // After a failure score and ai stay as default-constructed, so callers must test ok before
    // reading them.
    if (e.ok) {
        out.score = std::move(e.score);
        out.ai = std::move(e.ai);
    }
    return out;
}

}  // namespace quennix
