/*
 * Finds the step z that raises the quadratic model g.z - z'Bz/2 while keeping its length within r.
 * The full Newton step is taken when it fits, the steepest-ascent step cut to length r when that
 * one alone reaches the radius, and otherwise a point on the line between the two. The predicted
 * gain can be negative when B is not positive definite, so ok alone does not mean the step is
 * worth trying.
 */
#pragma once
// TEMPORARY stand-in until the dense core lands its dogleg kernel; removed on rebase.
#include <Eigen/Dense>

#include <algorithm>
#include <cmath>

namespace quennix {

struct DenseUniDoglegStep {
    bool ok = false;
    Eigen::Vector2d step = Eigen::Vector2d::Zero();
    double predicted_increase = 0.0;
    double scaled_step_norm = 0.0;
};

inline DenseUniDoglegStep compute_dense_uni_plain_dogleg_step(const Eigen::Matrix2d& A, const Eigen::Vector2d& g,
                                                              double r) {
    DenseUniDoglegStep out;
    if (!(r > 0.0) || !(g.norm() > 0.0)) return out;
    Eigen::Matrix2d B = A;
    B(0, 1) = B(1, 0) = 0.5 * (A(0, 1) + A(1, 0));
    const double c = g.dot(B * g);
    Eigen::Vector2d b = c <= 1e-30 ? Eigen::Vector2d((r / std::max(g.norm(), 1e-12)) * g)
                                   : Eigen::Vector2d((g.dot(g) / c) * g);
    Eigen::LDLT<Eigen::Matrix2d> ldlt(B);
    Eigen::Vector2d zN;
    if (ldlt.info() != Eigen::Success || ldlt.vectorD()(0) <= 1e-18 || ldlt.vectorD()(1) <= 1e-18)
        zN = B.completeOrthogonalDecomposition().solve(g);
    else
        zN = ldlt.solve(g);
    Eigen::Vector2d z;
    if (r >= zN.norm()) {
        z = zN;
    } else if (b.norm() >= r) {
        z = (r / std::max(b.norm(), 1e-12)) * b;
    } else {
        const Eigen::Vector2d d = zN - b;
        const double H = d.dot(d);
        double tau = 1.0;
        if (H > 1e-30) {
            const double I = 2.0 * b.dot(d);
            const double disc = I * I - 4.0 * H * (b.dot(b) - r * r);
            const double q = std::sqrt(std::max(disc, 0.0));
            const double t1 = (q - I) / (2.0 * H), t2 = -(q + I) / (2.0 * H);
            if (t1 >= 0.0 && t1 <= 1.0) tau = t1;
            else if (t1 > 1.0) tau = (t2 >= 0.0 && t2 <= 1.0) ? t2 : 1.0;
            else tau = std::max(t2, 0.0);
        }
        z = b + tau * d;
    }
    out.ok = true;
    out.step = z;
    out.scaled_step_norm = z.norm();
    out.predicted_increase = g.dot(z) - 0.5 * z.dot(B * z);
    return out;
}

}  // namespace quennix
