#pragma once
// The covariance parameters of the random-regression test-day model as one
// unconstrained vector theta, b(b+1) + C entries:
//   genetic block  b(b+1)/2 entries: the lower factor La of Ka = La La', row by
//                  row (row i, columns 0 .. i at i(i+1)/2 + j), diagonal entries
//                  as log La(i, i), the others as they are;
//   PE block       the same for Lpe, Kpe = Lpe Lpe';
//   residual block log of the residual variance of each DIM class.
// Any real theta gives positive semi-definite Ka and Kpe and positive residual
// variances, so the optimisers need no bounds. Scores and AI matrices of the
// model are derivatives by these entries, never by the variances.
#include <Eigen/Dense>

namespace quennix {

// Entries of one factor block: b(b+1)/2.
inline int rr_factor_block_size(int b) { return b * (b + 1) / 2; }

// b(b+1) + max(1, C).
int rr_theta_size(int b, int n_classes);

// Fills Ka, Kpe, the class variances (`resid`, sized by the caller to C >= 1)
// and on request La and Lpe. False with nothing written when b < 1, theta has
// another length than rr_theta_size(b, resid.size()) or an entry that is not
// finite. False after writing when an unpacked variance or factor element is
// not finite or a residual variance underflows to 0.
bool unpack_rr_theta(const Eigen::Ref<const Eigen::VectorXd>& theta, int b, Eigen::MatrixXd& Ka,
                     Eigen::MatrixXd& Kpe, Eigen::VectorXd& resid, Eigen::MatrixXd* La = nullptr,
                     Eigen::MatrixXd* Lpe = nullptr);

// The start of every fit: with v = max(var_y, 1e-6), Ka = Kpe =
// diag(v/4, 0.0225 v/4, 0.0225 v/8, ...) (intercept a quarter of v, coefficient
// i >= 1 (0.15)^2/i of that, factor entries floored at 1e-6) and every class
// residual v/2 (1e-6 when v <= 2e-6).
Eigen::VectorXd initial_rr_theta(int b, double var_y, int n_classes);

// theta of the same model for the trait multiplied by `factor` > 0: every
// factor element times `factor` (log diagonals plus its log), every residual
// variance times its square.
Eigen::VectorXd scale_rr_theta(const Eigen::VectorXd& theta, int b, double factor);

// d(L L')/d theta_t for the factor entry (i, j) of L: E L' + L E' with E zero
// but E(i, j) = 1 below the diagonal, E(i, i) = L(i, i) on it (log transform).
Eigen::MatrixXd rr_factor_derivative(const Eigen::MatrixXd& L, int i, int j);

}  // namespace quennix
