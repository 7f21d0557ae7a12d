#pragma once
// An independent REML optimum for the tests of the dense single-trait methods:
// the textbook restricted likelihood with dense inverses, profiled over the
// total variance and maximised over h2 by a grid and golden-section search.
#include <Eigen/Dense>

#include <cmath>
#include <utility>

namespace quennix {

namespace remltest {

// -(log|V| + log|X'V^-1X| + y'Py)/2 with P = V^-1 - V^-1X(X'V^-1X)^-1X'V^-1,
// by explicit inverses (no constant term).
inline double textbook_reml_loglik(const Eigen::MatrixXd& K, const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                   double sigma_a2, double sigma_e2) {
    const Eigen::Index n = y.size();
    const Eigen::MatrixXd V = sigma_a2 * K + sigma_e2 * Eigen::MatrixXd::Identity(n, n);
    const Eigen::MatrixXd Vinv = V.inverse();
    const Eigen::MatrixXd XtVinvX = X.transpose() * Vinv * X;
    const Eigen::MatrixXd P = Vinv - Vinv * X * XtVinvX.inverse() * X.transpose() * Vinv;
    return -0.5 * (std::log(V.determinant()) + std::log(XtVinvX.determinant()) + y.dot(P * y));
}

struct RemlOptimum {
    double sigma_a2, sigma_e2, h2, loglik;
};

// With V = s2 (h2 K + (1 - h2) I) the likelihood is maximised over s2 at
// y'P_H y / (n - p); what remains is a function of h2 alone, evaluated in the
// eigenbasis of K (H = U diag(h2 l + 1 - h2) U'), maximised over a grid and
// refined by golden section.
inline RemlOptimum profile_reml_optimum(const Eigen::MatrixXd& K, const Eigen::MatrixXd& X, const Eigen::VectorXd& y) {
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
    for (int k = 1; k < 100; ++k) {
        const double h2 = k / 100.0, v = profile(h2).second;
        if (v > best_value) best_value = v, best = h2;
    }
    double lo = std::max(best - 0.01, 1e-9), hi = std::min(best + 0.01, 1.0 - 1e-9);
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
    const double h2 = 0.5 * (lo + hi);
    const auto [s2, value] = profile(h2);
    return {h2 * s2, (1.0 - h2) * s2, h2, value};
}

}  // namespace remltest

}  // namespace quennix
