/*
 * Converts between the flat parameter vector and the covariance matrices, and supplies starting
 * values, rescaling and derivatives for it. The functions share one layout, rows of the lower
 * triangle, twice, then the residual logs, so a change of order has to be made in each.
 */
#include "testday/rr_theta.h"

#include <algorithm>
#include <cmath>

namespace quennix {

int rr_theta_size(int b, int n_classes) { return b * (b + 1) + std::max(1, n_classes); }

Eigen::VectorXd scale_rr_theta(const Eigen::VectorXd& theta, int b, double factor) {
    Eigen::VectorXd out = theta;
    const double log_factor = std::log(factor);
    const int block = rr_factor_block_size(b);
    // t runs on through a block in storage order. A factor of 2 adds 0.693 to a log diagonal and
    // doubles an off-diagonal entry, while each residual log below gains 1.386, since variances
    // scale with the square.
    for (int blk = 0; blk < 2; ++blk)
        for (int i = 0, t = blk * block; i < b; ++i)
            for (int j = 0; j <= i && t < out.size(); ++j, ++t) out[t] = (i == j) ? out[t] + log_factor : out[t] * factor;
    for (Eigen::Index t = 2 * block; t < out.size(); ++t) out[t] += 2.0 * log_factor;
    return out;
}

namespace {

// The factor of one block, zero above the diagonal.
Eigen::MatrixXd unpack_factor(const Eigen::Ref<const Eigen::VectorXd>& block, int b) {
    Eigen::MatrixXd L = Eigen::MatrixXd::Zero(b, b);
    int t = 0;
    for (int i = 0; i < b; ++i)
        for (int j = 0; j <= i; ++j, ++t) L(i, j) = (j == i) ? std::exp(block[t]) : block[t];
    return L;
}

}  // namespace

bool unpack_rr_theta(const Eigen::Ref<const Eigen::VectorXd>& theta, int b, Eigen::MatrixXd& Ka,
                     Eigen::MatrixXd& Kpe, Eigen::VectorXd& resid, Eigen::MatrixXd* La, Eigen::MatrixXd* Lpe) {
    if (b < 1) return false;
    const int C = static_cast<int>(resid.size());
    // Checked before any output is touched, so a rejected theta leaves the caller's matrices as
    // they were.
    if (theta.size() != rr_theta_size(b, C) || !theta.allFinite()) return false;
    const int block = rr_factor_block_size(b);
    const Eigen::MatrixXd L_a = unpack_factor(theta.segment(0, block), b);
    const Eigen::MatrixXd L_pe = unpack_factor(theta.segment(block, block), b);
    Ka = L_a * L_a.transpose();
    Kpe = L_pe * L_pe.transpose();
    for (int c = 0; c < C; ++c) resid[c] = std::exp(theta[2 * block + c]);
    if (La) *La = L_a;
    if (Lpe) *Lpe = L_pe;
    // exp overflows to +inf for large entries and underflows to 0 below about -745.
    return L_a.allFinite() && L_pe.allFinite() && Ka.allFinite() && Kpe.allFinite() && resid.allFinite() &&
           (resid.array() > 0.0).all();
}

// For b = 2, var_y = 4 and one class, s0 = 1 and s1 = 0.15, so theta is (0, 0, -1.897, 0, 0,
// -1.897, 0.693). Off-diagonal entries stay 0, so the coefficients start uncorrelated.
Eigen::VectorXd initial_rr_theta(int b, double var_y, int n_classes) {
    Eigen::VectorXd theta = Eigen::VectorXd::Zero(rr_theta_size(b, n_classes));
    const double v = std::max(var_y, 1e-6);
    const double s0 = std::sqrt(0.25 * v), s1 = 0.15 * s0;
    const int block = rr_factor_block_size(b);
    for (int i = 0; i < b; ++i) {
        const double diag = i == 0 ? std::log(s0) : std::log(std::max(s1 / std::sqrt(static_cast<double>(i)), 1e-6));
        const int pos = i * (i + 1) / 2 + i;
        theta[pos] = diag;
        theta[block + pos] = diag;
    }
    const double resid = v > 2e-6 ? std::log(0.5 * v) : std::log(1e-6);
    theta.tail(theta.size() - 2 * block).setConstant(resid);
    return theta;
}

Eigen::MatrixXd rr_factor_derivative(const Eigen::MatrixXd& L, int i, int j) {
    const Eigen::Index b = L.rows();
    // E has one nonzero, E(i, j) = e, so E L' = e * (unit vector i) * (column j of L)'.
    const double e = (j == i) ? L(i, i) : 1.0;
    Eigen::MatrixXd dK = Eigen::MatrixXd::Zero(b, b);
    dK.row(i) = e * L.col(j).transpose();
    // Adds to the row just set, because both terms meet at (i, i). With L(0, 0) = 2 and i = j = 0
    // the result is 4 + 4 = 8, the derivative of exp(2t) at exp(t) = 2.
    dK.col(i) += e * L.col(j);
    return dK;
}

}  // namespace quennix
