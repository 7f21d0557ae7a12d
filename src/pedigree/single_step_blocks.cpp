#include "pedigree/single_step_blocks.h"

#include <stdexcept>

#include "pedigree/detail/ldlt.h"

namespace quennix {

Eigen::MatrixXf ldlt_solve_lower(const Eigen::MatrixXf& M, const Eigen::MatrixXf& B) {
    if (M.rows() == 0) return Eigen::MatrixXf(0, B.cols());
    const Eigen::LDLT<Eigen::MatrixXf, Eigen::Lower> ldlt(M);
    if (!detail::ldlt_pivots_usable(ldlt)) throw std::runtime_error("LDLT failed");
    // Eigen's triangular solve mishandles a right-hand side without columns.
    if (B.cols() == 0) return Eigen::MatrixXf(M.rows(), 0);
    return detail::ldlt_solve_columns(ldlt, B);
}

namespace {

// G* of the general branch; the exact tau = omega = 1 case never comes here.
Eigen::MatrixXf blended_genomic_block(const Eigen::MatrixXf& A22, const Eigen::MatrixXf& G22, double tau,
                                      double omega, float ridge) {
    const Eigen::Index n2 = A22.rows();
    const Eigen::MatrixXf identity = Eigen::MatrixXf::Identity(n2, n2);
    Eigen::MatrixXf ridged = G22;
    ridged.diagonal().array() += ridge;
    const Eigen::MatrixXf G_inv = ldlt_solve_lower(ridged, identity);
    const Eigen::MatrixXf A22_inv = ldlt_solve_lower(A22, identity);
    const float t = static_cast<float>(tau);
    const float u = static_cast<float>(1.0 - omega);
    const Eigen::MatrixXf M = t * G_inv + u * A22_inv;
    return ldlt_solve_lower(M, identity);
}

}  // namespace

Eigen::MatrixXf HkinCpp_fast_blocks_loweronly(const Eigen::MatrixXf& A11, const Eigen::MatrixXf& A12,
                                              const Eigen::MatrixXf& A21, const Eigen::MatrixXf& A22,
                                              const Eigen::MatrixXf& G22, double tau, double omega, float ridge) {
    const Eigen::Index n1 = A11.rows();
    const Eigen::Index n2 = A22.rows();
    if (A11.cols() != n1) throw std::runtime_error("A11 must be square");
    if (A22.cols() != n2) throw std::runtime_error("A22 must be square");
    if (G22.rows() != n2 || G22.cols() != n2) throw std::runtime_error("G22 dim mismatch");
    if (A12.rows() != n1 || A12.cols() != n2) throw std::runtime_error("A12 dim mismatch");
    if (A21.rows() != n2 || A21.cols() != n1) throw std::runtime_error("A21 dim mismatch");

    const Eigen::MatrixXf S = ldlt_solve_lower(A22, A12.transpose());  // n2 x n1

    const bool standard = (tau == 1.0 && omega == 1.0);
    const Eigen::MatrixXf G_star = standard ? G22 : blended_genomic_block(A22, G22, tau, omega, ridge);

    // The correction G* - A22 from lower triangles, mirrored into a full matrix
    // (same storage) so its products run as parallel general products.
    Eigen::MatrixXf D = Eigen::MatrixXf::Zero(n2, n2);
    D.triangularView<Eigen::Lower>() = G_star - A22;
    for (Eigen::Index j = 1; j < n2; ++j)
        for (Eigen::Index i = 0; i < j; ++i) D(i, j) = D(j, i);

    Eigen::MatrixXf T = A21;  // n2 x n1
    Eigen::MatrixXf H11 = A11;
    // Eigen's products misbehave on operands without rows or columns.
    if (n1 > 0 && n2 > 0) {
        // D S once: T = A21 + D S, and since D is symmetric S'D = (D S)', so
        // H11 = A11 + (D S)' S.
        Eigen::MatrixXf DS(n2, n1);
        DS.noalias() = D * S;
        T += DS;
        H11.noalias() += DS.transpose() * S;
    }
    Eigen::MatrixXf H22 = A22;
    H22.triangularView<Eigen::Lower>() = A22 + D;

    const Eigen::Index n = n1 + n2;
    Eigen::MatrixXf H = Eigen::MatrixXf::Zero(n, n);
    H.topLeftCorner(n1, n1) = H11;
    H.topRightCorner(n1, n2) = T.transpose();
    H.bottomLeftCorner(n2, n1) = T;
    H.bottomRightCorner(n2, n2) = H22;
    for (Eigen::Index j = 1; j < n; ++j) {
        for (Eigen::Index i = 0; i < j; ++i) H(i, j) = H(j, i);
    }

    if (!H.allFinite()) throw std::runtime_error("H matrix has non-finite values");
    return H;
}

}  // namespace quennix
