#pragma once
// Dense symmetric factorisations, solves and inverses through the blocked,
// multithreaded LAPACK of OpenBLAS, for matrices in the thousands: Cholesky when
// the matrix is positive definite, Bunch-Kaufman (symmetric pivoting) when it is
// not. Single and double precision, column-major; only the lower triangle of the
// matrix handed in is read. OpenBLAS runs on the threads the driver gave it, so
// call these outside OpenMP parallel regions.
#include <Eigen/Dense>
#include <vector>

namespace quennix {

template <typename Scalar>
using DenseMatrix = Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>;

template <typename Scalar>
class SymmetricFactor {
public:
    // Factors the lower triangle of M, which the factor takes over (pass a
    // temporary or std::move it: no copy of a large matrix is made).
    explicit SymmetricFactor(DenseMatrix<Scalar> M);

    // False when a pivot breaks the program's rule (pivots_usable in
    // numerics/jitter.h: not finite, or zero to working precision); for
    // Bunch-Kaufman the pivots are the eigenvalues of its 1x1 and 2x2 blocks.
    bool usable() const { return usable_; }
    // True when Cholesky succeeded: the matrix is positive definite.
    bool positive_definite() const { return cholesky_; }
    Eigen::Index size() const { return factor_.rows(); }

    // B := M^-1 B. Needs usable().
    void solve_in_place(DenseMatrix<Scalar>& B) const;

    // M^-1, both triangles filled (mirrored from the lower one, so exactly
    // symmetric), formed in the factor's own storage: the factor is used up.
    // Needs usable().
    DenseMatrix<Scalar> take_inverse();

private:
    DenseMatrix<Scalar> factor_;
    std::vector<int> pivots_;  // Bunch-Kaufman only
    bool cholesky_ = false;
    bool usable_ = false;
};

}  // namespace quennix
