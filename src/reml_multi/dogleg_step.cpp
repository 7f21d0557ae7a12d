/*
 * Computes one trust-region step for a quadratic model, working in coordinates scaled by the
 * curvature diagonal. It forms the steepest-descent minimiser and the full Newton point, picks a
 * point on the path through them that respects the radius, and scales it back.
 */
#include "reml_multi/dogleg_step.h"

#include <algorithm>
#include <cmath>

namespace quennix {

MultiREMLDoglegStep compute_multi_reml_dogleg_step(const Eigen::MatrixXd& AI, const Eigen::VectorXd& score,
                                                   double radius) {
    MultiREMLDoglegStep result;
    const Eigen::Index m = score.size();
    // NaN radius fails the test as well.
    if (AI.rows() != m || AI.cols() != m || !(radius > 0.0)) return result;
    if (m == 0) {
        result.ok = true;
        return result;
    }
    Eigen::VectorXd d(m);
    for (Eigen::Index i = 0; i < m; ++i) {
        const double a = std::abs(AI(i, i));
        d(i) = a > 1e-8 ? a : 1e-8;  // NaN gives 1e-8
    }
    // With z = d .* step, the gradient of -logL becomes -score / d, and AI is divided by d on both
    // sides.
    const Eigen::VectorXd g = -score.cwiseQuotient(d);
    const Eigen::MatrixXd M = d.cwiseInverse().asDiagonal() * AI * d.cwiseInverse().asDiagonal();
    const Eigen::MatrixXd B = 0.5 * (M + M.transpose());

    Eigen::VectorXd zc;
    const double curvature = g.dot(B * g);
    // Without positive curvature along g the model has no minimum there, so the point goes to the
    // radius; the floor on the norm keeps a zero gradient from dividing by zero.
    if (curvature <= 1e-30) {
        zc = -(radius / std::max(g.norm(), 1e-12)) * g;
    } else {
        zc = -(g.dot(g) / curvature) * g;
    }

    Eigen::VectorXd zn;
    Eigen::LDLT<Eigen::MatrixXd> ldlt(B);
    if (ldlt.info() == Eigen::NumericalIssue) {
        zn = -Eigen::CompleteOrthogonalDecomposition<Eigen::MatrixXd>(B).solve(g);
    } else {
        zn = -ldlt.solve(g);
    }

    Eigen::VectorXd z;
    if (radius >= zn.norm()) {
        z = zn;
        result.newton_frac = 1.0;
        result.cauchy_frac = 0.0;
    } else if (zc.norm() >= radius) {
        const double t = radius / std::max(zc.norm(), 1e-12);
        z = t * zc;
        result.newton_frac = 0.0;
        result.cauchy_frac = t;
    } else {
        const Eigen::VectorXd v = zn - zc;
        // Solves |zc + tau v| = radius for tau. With zc = 0.5, zn = 2.5 and radius 1.5 in one
        // dimension, a = 4, b = 2, c = -2 and s = 6, so tau = 0.5 and z = 1.5.
        const double a = v.dot(v), b = 2.0 * zc.dot(v), c = zc.dot(zc) - radius * radius;
        double tau = 1.0;
        if (a > 1e-30) {
            const double s = std::sqrt(std::max(b * b - 4.0 * a * c, 0.0));
            const double tau1 = (s - b) * 0.5 / a;
            const double tau2 = -(s + b) * 0.5 / a;
            if (tau1 >= 0.0) {
                tau = tau1 <= 1.0 ? tau1 : (tau2 >= 0.0 && tau2 <= 1.0 ? tau2 : 1.0);
            } else {
                tau = std::max(tau2, 0.0);
            }
        }
        z = zc + tau * v;
        result.newton_frac = tau;
        result.cauchy_frac = 1.0 - tau;
    }
    result.step = z.cwiseQuotient(d);
    result.scaled_norm = z.norm();
    result.ok = true;
    return result;
}

}  // namespace quennix
