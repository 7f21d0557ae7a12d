/*
 * Turns a pedigree relationship matrix into the single-step H by overwriting it block by block.
 * HkinCpp_fast_blocks_loweronly only assembles four separate blocks into one matrix and hands it
 * to single_step_h_in_place, which does the arithmetic. That routine solves for S, forms the
 * correction D, and then updates the blocks of H, whose old contents serve as the starting values.
 * Factorisations go through factor_or_fail, so a failed one ends in an exception instead of a
 * result.
 */
#include "pedigree/single_step_blocks.h"

#include <cblas.h>

#include <limits>
#include <stdexcept>

#include "numerics/dense_cholesky.h"
#include "numerics/symmetric_lapack.h"

namespace quennix {

namespace {

SymmetricFactor<float> factor_or_fail(Eigen::MatrixXf M) {
    SymmetricFactor<float> factor(std::move(M));
    if (!factor.usable()) throw std::runtime_error("LDLT failed");
    return factor;
}

Eigen::MatrixXf inverse_or_fail(Eigen::MatrixXf M) { return factor_or_fail(std::move(M)).take_inverse(); }

// BLAS takes its dimensions as int here, so a larger Eigen index is refused before the cast could
// change its value.
int blas_size(Eigen::Index n) {
    if (n > std::numeric_limits<int>::max()) throw std::length_error("Matrix too large for BLAS");
    return static_cast<int>(n);
}

}  // namespace

Eigen::MatrixXf ldlt_solve_lower(const Eigen::MatrixXf& M, const Eigen::MatrixXf& B) {
    if (M.rows() != M.cols() || B.rows() != M.rows()) throw std::invalid_argument("ldlt_solve_lower: sizes differ");
    const SymmetricFactor<float> factor = factor_or_fail(M);
    Eigen::MatrixXf X = B;
    factor.solve_in_place(X);
    return X;
}

void single_step_h_in_place(Eigen::MatrixXf& H, Eigen::Index n1, const Eigen::MatrixXf& G22, double tau,
                            double omega, float ridge) {
    const Eigen::Index n = H.rows();
    const Eigen::Index n2 = n - n1;
    if (H.cols() != n || n1 < 0 || n2 < 0) throw std::invalid_argument("single_step_h_in_place: bad block sizes");
    if (G22.rows() != n2 || G22.cols() != n2) throw std::runtime_error("G22 dim mismatch");

    // With no genotyped individual there is nothing to correct: H stays A, apart from the
    // mirroring below.
    if (n2 > 0) {
        SymmetricFactor<float> A22_factor = factor_or_fail(H.bottomRightCorner(n2, n2));
        Eigen::MatrixXf S = H.topRightCorner(n1, n2).transpose();  // A12' (n2 x n1)
        A22_factor.solve_in_place(S);

        // G* and the correction D = G* - A22, both from lower triangles; D is
        // mirrored into a full matrix for the products.
        Eigen::MatrixXf D;
        // Unit weights skip both inversions and the ridge, so G22 enters unchanged; the general
        // branch would return G22 + ridge I.
        if (tau == 1.0 && omega == 1.0) {
            D = G22;
        } else {
            Eigen::MatrixXf ridged = G22;
            ridged.diagonal().array() += ridge;
            const Eigen::MatrixXf G_inv = inverse_or_fail(std::move(ridged));
            const Eigen::MatrixXf A22_inv = A22_factor.take_inverse();
            const float t = static_cast<float>(tau);
            const float u = static_cast<float>(1.0 - omega);
            // With 1x1 blocks, ridged G22 = 1.25, A22 = 1, tau = 1 and omega = 0.5 the sum is 0.8
            // + 0.5 = 1.3, so G* is about 0.769.
            D = inverse_or_fail(t * G_inv + u * A22_inv);
        }
        // A22 is still read from H here, so H22 must not be updated before D is complete.
        D.triangularView<Eigen::StrictlyLower>() -= H.bottomRightCorner(n2, n2);
        D.diagonal() -= H.bottomRightCorner(n2, n2).diagonal();
        mirror_lower_to_upper(D);

        if (n1 > 0) {
            const int b1 = blas_size(n1), b2 = blas_size(n2), ld = blas_size(n);
            // D S once: H21 = A21 + D S, and since D is symmetric S'D = (D S)', so
            // H11 = A11 + (D S)' S.
            Eigen::MatrixXf DS(n2, n1);
            cblas_ssymm(CblasColMajor, CblasLeft, CblasLower, b2, b1, 1.0f, D.data(), b2, S.data(), b2, 0.0f,
                        DS.data(), b2);
            // First write to H: an exception thrown earlier leaves it holding A. For 1x1 blocks
            // A11 = 1, A21 = 0.5, A22 = 1 and G* = 1.2, S = 0.5 and D = 0.2, so H21 = 0.6, H11 =
            // 1.05 and H22 = 1.2.
            H.bottomLeftCorner(n2, n1) += DS;
            cblas_sgemm(CblasColMajor, CblasTrans, CblasNoTrans, b1, b1, b2, 1.0f, DS.data(), b2, S.data(), b2, 1.0f,
                        H.data(), ld);
        }
        H.bottomRightCorner(n2, n2).triangularView<Eigen::Lower>() += D;
    }
    // Everything above the diagonal from below it: H12 = H21' and exact symmetry.
    mirror_lower_to_upper(H);
    if (!H.allFinite()) throw std::runtime_error("H matrix has non-finite values");
}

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

    // A12 and A21 must be transposes of each other: S is solved from A12, while A21 is the
    // starting value of H21.
    Eigen::MatrixXf H(n1 + n2, n1 + n2);
    H.topLeftCorner(n1, n1) = A11;
    H.topRightCorner(n1, n2) = A12;
    H.bottomLeftCorner(n2, n1) = A21;
    H.bottomRightCorner(n2, n2) = A22;
    single_step_h_in_place(H, n1, G22, tau, omega, ridge);
    return H;
}

}  // namespace quennix
