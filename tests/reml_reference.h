#pragma once
// The independent REML reference of every estimation test: the textbook
// restricted likelihood of y = Xb + sum_k a_k + e, V = sum_k sigma_k K_k +
// sigma_e I, written out with Eigen's own dense factorisations and explicit
// inverses on small n (never the LAPACK, sparse or stochastic paths under
// test), and the REML optimum found by profiling that likelihood.
#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace quennix {

namespace reference {

// V = sum_k sigma_k K_k + sigma_e I; sigma holds the kernels' components, then sigma_e.
inline Eigen::MatrixXd dense_V(const std::vector<Eigen::MatrixXd>& kernels, const Eigen::VectorXd& sigma) {
    const Eigen::Index n = kernels.front().rows();
    Eigen::MatrixXd V = sigma[static_cast<Eigen::Index>(kernels.size())] * Eigen::MatrixXd::Identity(n, n);
    for (std::size_t k = 0; k < kernels.size(); ++k) V += sigma[static_cast<Eigen::Index>(k)] * kernels[k];
    return V;
}

// P = V^-1 - V^-1 X (X'V^-1 X)^-1 X' V^-1, by explicit inverses.
inline Eigen::MatrixXd dense_P(const Eigen::MatrixXd& V, const Eigen::MatrixXd& X) {
    const Eigen::MatrixXd Vinv = V.inverse();
    const Eigen::MatrixXd VinvX = Vinv * X;
    return Vinv - VinvX * (X.transpose() * VinvX).inverse() * VinvX.transpose();
}

struct DenseReml {
    double logL = 0.0;      // -(log|V| + log|X'V^-1X| + y'Py) / 2, no constant
    Eigen::VectorXd score;  // (y'P K_k P y - tr(P K_k)) / 2, the residual's (y'PPy - tr(P)) / 2 last
    Eigen::MatrixXd AI;     // y'P dV_k P dV_l P y / 2, dV = K_k and then I
    Eigen::MatrixXd V;
    Eigen::MatrixXd Vinv;
    Eigen::MatrixXd P;
    Eigen::VectorXd diagP;
};

// `ridge` is added to the diagonal of X'V^-1X (the spectral methods carry 1e-8 there).
inline DenseReml dense_reml(const std::vector<Eigen::MatrixXd>& kernels, const Eigen::MatrixXd& X,
                            const Eigen::VectorXd& y, const Eigen::VectorXd& sigma, double ridge = 0.0) {
    const Eigen::Index n = y.size();
    const Eigen::Index K = static_cast<Eigen::Index>(kernels.size());
    DenseReml r;
    r.V = dense_V(kernels, sigma);
    const Eigen::LLT<Eigen::MatrixXd> llt(r.V);
    r.Vinv = llt.solve(Eigen::MatrixXd::Identity(n, n));
    Eigen::MatrixXd S = X.transpose() * r.Vinv * X;
    S.diagonal().array() += ridge;
    r.P = r.Vinv - r.Vinv * X * S.inverse() * X.transpose() * r.Vinv;
    const double logdetV = 2.0 * llt.matrixLLT().diagonal().array().log().sum();
    const double logdetS = std::log(S.determinant());
    const Eigen::VectorXd Py = r.P * y;
    r.logL = -0.5 * (logdetV + logdetS + y.dot(Py));

    Eigen::MatrixXd dVPy(n, K + 1);
    r.score.resize(K + 1);
    for (Eigen::Index k = 0; k < K; ++k) {
        const Eigen::MatrixXd& Kk = kernels[static_cast<std::size_t>(k)];
        dVPy.col(k) = Kk * Py;
        r.score[k] = 0.5 * (Py.dot(dVPy.col(k)) - (r.P * Kk).trace());
    }
    dVPy.col(K) = Py;
    r.score[K] = 0.5 * (Py.dot(Py) - r.P.trace());
    r.AI = 0.5 * dVPy.transpose() * r.P * dVPy;
    r.diagP = r.P.diagonal();
    return r;
}

// One kernel: V = sa2 K + se2 I.
inline DenseReml dense_reml(const Eigen::MatrixXd& K, const Eigen::MatrixXd& X, const Eigen::VectorXd& y, double sa2,
                            double se2, double ridge = 0.0) {
    return dense_reml(std::vector<Eigen::MatrixXd>{K}, X, y, Eigen::Vector2d(sa2, se2), ridge);
}

// Standard deviation of the estimates that the stochastic traces cause. The
// score's traces tr(V^-1 K) and tr(V^-1) are estimated from m Rademacher
// probes; for symmetric A, B such an estimate has Cov(z'Az, z'Bz) =
// 2 sum_{i != j} A_ij B_ij per probe. An error e in the score moves the
// estimate by about AI^-1 e.
inline Eigen::Vector2d trace_monte_carlo_sd(const Eigen::MatrixXd& K, const Eigen::MatrixXd& X,
                                            const Eigen::VectorXd& y, double sa2, double se2, int probes) {
    const DenseReml r = dense_reml(K, X, y, sa2, se2);
    Eigen::MatrixXd A = r.Vinv * K;
    A = (0.5 * (A + A.transpose())).eval();
    Eigen::MatrixXd B = r.Vinv;
    auto off_cov = [](const Eigen::MatrixXd& M1, const Eigen::MatrixXd& M2) {
        return 2.0 * (M1.cwiseProduct(M2).sum() - M1.diagonal().dot(M2.diagonal()));
    };
    Eigen::Matrix2d trace_cov;
    trace_cov << off_cov(A, A), off_cov(A, B), off_cov(A, B), off_cov(B, B);
    const Eigen::Matrix2d score_cov = 0.25 * trace_cov / static_cast<double>(probes);
    const Eigen::Matrix2d AI_inv = Eigen::Matrix2d(r.AI).inverse();
    return (AI_inv * score_cov * AI_inv.transpose()).diagonal().cwiseSqrt();
}

struct RemlOptimum {
    double sigma_a2, sigma_e2, h2, loglik;
};

// One kernel. With V = s2 (h2 K + (1 - h2) I) the likelihood is maximised over
// s2 at y'P_H y / (n - p); what remains is a function of h2 alone, evaluated in
// the eigenbasis of K (H = U diag(h2 l + 1 - h2) U'), maximised over the grid
// h2 = k / grid and refined by golden section between the grid neighbours of the
// best point. The grid runs over 0 < h2 < 1, or over [0, 1] with `with_ends`
// (K positive definite), where a boundary optimum sits on an end.
inline RemlOptimum profile_reml_optimum(const Eigen::MatrixXd& K, const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                        int grid = 100, bool with_ends = false) {
    const Eigen::Index n = y.size(), p = X.cols();
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(K);
    const Eigen::MatrixXd Xt = eig.eigenvectors().transpose() * X;
    const Eigen::VectorXd yt = eig.eigenvectors().transpose() * y;
    const Eigen::VectorXd& lambda = eig.eigenvalues();
    // (s2, the profile log-likelihood) at h2.
    const auto profile = [&](double h2) {
        const Eigen::VectorXd w = (h2 * lambda.array() + (1.0 - h2)).inverse().matrix();
        const Eigen::MatrixXd XtW = Xt.transpose() * w.asDiagonal();
        const Eigen::MatrixXd C = XtW * Xt;
        const Eigen::VectorXd Xy = XtW * yt;
        const double yPy = yt.dot(w.asDiagonal() * yt) - Xy.dot(C.ldlt().solve(Xy));
        const double s2 = yPy / static_cast<double>(n - p);
        const double logdet_h = -w.array().log().sum();
        const double value = -0.5 * ((n - p) * std::log(s2) + logdet_h + std::log(C.determinant()) + (n - p));
        return std::make_pair(s2, value);
    };
    double best = 0.5, best_value = -1e300;
    for (int k = with_ends ? 0 : 1; k <= (with_ends ? grid : grid - 1); ++k) {
        const double h2 = static_cast<double>(k) / grid, v = profile(h2).second;
        if (v > best_value) best_value = v, best = h2;
    }
    const double step = 1.0 / grid, end_gap = with_ends ? 0.0 : 1e-9;
    double lo = std::max(best - step, end_gap), hi = std::min(best + step, 1.0 - end_gap);
    const double ratio = (std::sqrt(5.0) - 1.0) / 2.0;
    double a = hi - ratio * (hi - lo), b = lo + ratio * (hi - lo);
    double fa = profile(a).second, fb = profile(b).second;
    while (hi - lo > 1e-10) {
        if (fa > fb) {
            hi = b, b = a, fb = fa, a = hi - ratio * (hi - lo), fa = profile(a).second;
        } else {
            lo = a, a = b, fa = fb, b = lo + ratio * (hi - lo), fb = profile(b).second;
        }
    }
    double h2 = 0.5 * (lo + hi);
    if (with_ends && profile(best).second > profile(h2).second) h2 = best;  // an end beats the interior
    const auto [s2, value] = profile(h2);
    return {h2 * s2, (1.0 - h2) * s2, h2, value};
}

// Several kernels. The profile likelihood over the ratios lambda_k =
// sigma_k / sigma_e: sigma_e = y'P_H y / (n - p) for H = sum lambda_k K_k + I,
// maximised over lambda by a grid on each ratio in turn, then Newton steps on
// central finite differences of the profile (halved while they do not climb),
// until the ratios stop moving. Returns (sigma_1 .. sigma_K, sigma_e).
inline Eigen::VectorXd profile_reml_maximum(const std::vector<Eigen::MatrixXd>& kernels, const Eigen::MatrixXd& X,
                                            const Eigen::VectorXd& y, double max_ratio) {
    const int K = static_cast<int>(kernels.size());
    const double n = static_cast<double>(y.size()), p = static_cast<double>(X.cols());
    auto sigma_of = [&](const Eigen::VectorXd& lambda, double* profile) {
        Eigen::VectorXd s(K + 1);
        s.head(K) = lambda;
        s[K] = 1.0;
        const Eigen::LLT<Eigen::MatrixXd> H(dense_V(kernels, s));
        const Eigen::MatrixXd HinvX = H.solve(X);
        const Eigen::VectorXd Hinvy = H.solve(y);
        const Eigen::LLT<Eigen::MatrixXd> C(X.transpose() * HinvX);
        const double yPy = y.dot(Hinvy) - (X.transpose() * Hinvy).dot(C.solve(X.transpose() * Hinvy));
        const double se = yPy / (n - p);
        if (profile) {
            const double logdetH = 2.0 * H.matrixLLT().diagonal().array().log().sum();
            const double logdetC = 2.0 * C.matrixLLT().diagonal().array().log().sum();
            *profile = -0.5 * ((n - p) * std::log(se) + logdetH + logdetC);
        }
        s.head(K) *= se;
        s[K] = se;
        return s;
    };
    auto profile = [&](const Eigen::VectorXd& lambda) {
        double value = 0.0;
        sigma_of(lambda, &value);
        return value;
    };
    Eigen::VectorXd lambda = Eigen::VectorXd::Constant(K, 0.5);
    for (int sweep = 0; sweep < 2; ++sweep)
        for (int k = 0; k < K; ++k) {
            double best = -1e300, best_l = lambda[k];
            for (int g = 1; g <= 40; ++g) {
                Eigen::VectorXd trial = lambda;
                trial[k] = max_ratio * g / 40.0;
                const double v = profile(trial);
                if (v > best) {
                    best = v;
                    best_l = trial[k];
                }
            }
            lambda[k] = best_l;
        }
    for (int it = 0; it < 50; ++it) {
        const double h = 1e-4 * (1.0 + lambda.cwiseAbs().maxCoeff());
        const double f0 = profile(lambda);
        Eigen::VectorXd grad(K);
        Eigen::MatrixXd hess(K, K);
        auto at = [&](int i, double di, int j, double dj) {
            Eigen::VectorXd l = lambda;
            l[i] += di;
            l[j] += dj;
            return profile(l);
        };
        for (int i = 0; i < K; ++i) {
            const double up = at(i, h, i, 0.0), down = at(i, -h, i, 0.0);
            grad[i] = (up - down) / (2.0 * h);
            hess(i, i) = (up - 2.0 * f0 + down) / (h * h);
            for (int j = 0; j < i; ++j) {
                hess(i, j) = hess(j, i) =
                    (at(i, h, j, h) - at(i, h, j, -h) - at(i, -h, j, h) + at(i, -h, j, -h)) / (4.0 * h * h);
            }
        }
        Eigen::VectorXd step = -hess.ldlt().solve(grad);
        double t = 1.0;
        while (t > 1e-6 && !((lambda + t * step).minCoeff() > 0.0 && profile(lambda + t * step) >= f0)) t *= 0.5;
        if (t <= 1e-6) break;
        lambda += t * step;
        if ((t * step).cwiseAbs().maxCoeff() < 1e-9 * (1.0 + lambda.cwiseAbs().maxCoeff())) break;
    }
    return sigma_of(lambda, nullptr);
}

// The GLS fixed effects b and alpha = V^-1 (y - X b) at a given V (records'
// covariance without ridge) with the ridges of the multi-component prediction
// relative to the trait's residual variance s^2 (least squares of y on X over
// n - p degrees of freedom): V + 1e-6 s^2 I, and X'V^-1X + 1e-6 / s^2 I for the
// GLS coefficients of the least-squares residual, which b adds to b_ols.
struct RidgedGls {
    Eigen::VectorXd b;
    Eigen::VectorXd alpha;
};

inline RidgedGls ridged_gls(Eigen::MatrixXd V, const Eigen::MatrixXd& X, const Eigen::VectorXd& y) {
    const Eigen::VectorXd b_ols = X.cols() > 0 ? Eigen::VectorXd(X.colPivHouseholderQr().solve(y))
                                               : Eigen::VectorXd(Eigen::VectorXd::Zero(0));
    const Eigen::VectorXd r = y - X * b_ols;
    const double s2 = r.squaredNorm() / static_cast<double>(y.size() - X.cols());
    V.diagonal().array() += 1e-6 * s2;
    const Eigen::MatrixXd Vinv = V.inverse();
    Eigen::MatrixXd C = X.transpose() * Vinv * X;
    C.diagonal().array() += 1e-6 / s2;
    RidgedGls out;
    out.b = b_ols + C.inverse() * X.transpose() * Vinv * r;
    out.alpha = Vinv * (y - X * out.b);
    return out;
}

}  // namespace reference

}  // namespace quennix
