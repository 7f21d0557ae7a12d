#pragma once
// Cholesky factorisation, solves and inverse of large dense symmetric positive
// definite matrices through LAPACK's blocked routines (dpotrf, dpotrs, dpotri of
// the OpenBLAS the project links), which run on the BLAS threads the driver set.
// Only the lower triangle is read and written unless a function says otherwise.
// The matrices may be blocks of larger ones (a column-major block's outer stride
// is LAPACK's leading dimension).
#include <Eigen/Dense>

namespace quennix {

// Overwrites the lower triangle of A with L, A = L L' (the strict upper triangle
// is left as it was, also on failure, so a caller holding both triangles can
// restore A and retry). True when the factor is usable: LAPACK reports success and
// every pivot is finite and positive (a NaN can slip through the pivot test).
bool cholesky_lower_in_place(Eigen::Ref<Eigen::MatrixXd> A);

// B = A^-1 B (one or many columns) for the factor L of A held in the lower
// triangle of `factor`.
void cholesky_solve_in_place(const Eigen::Ref<const Eigen::MatrixXd>& factor, Eigen::Ref<Eigen::MatrixXd> B);

// B = L^-1 B (forward substitution only) for the factor L in the lower triangle.
void cholesky_forward_in_place(const Eigen::Ref<const Eigen::MatrixXd>& factor, Eigen::Ref<Eigen::MatrixXd> B);

// Turns the factor L in the lower triangle into the full symmetric A^-1 (both
// triangles). False when LAPACK reports a zero pivot or an entry of the inverse is
// not finite.
bool cholesky_inverse_in_place(Eigen::Ref<Eigen::MatrixXd> factor);

// 2 * sum log L_ii over the diagonal of the factor.
double cholesky_logdet(const Eigen::MatrixXd& factor);

// Copies the strict lower triangle onto the upper one, in cache-sized tiles.
void mirror_lower_to_upper(Eigen::Ref<Eigen::MatrixXd> A);
void mirror_lower_to_upper(Eigen::Ref<Eigen::MatrixXf> A);

// A Cholesky factor computed by dpotrf but held as an Eigen LLT, so POpChol, the
// log-determinant helpers and Eigen's solves take it as it is. The matrix is
// moved in, not copied: at the sizes where LAPACK matters, a spare n x n copy
// is what runs out of memory first.
class LapackLLT : public Eigen::LLT<Eigen::MatrixXd> {
public:
    // Eigen leaves the status of an empty LLT unset, and copying it would read
    // an indeterminate value: an empty factor says it holds nothing usable.
    LapackLLT() {
        m_info = Eigen::NumericalIssue;
        m_l1_norm = 0.0;
    }

    // Factorises `V` (lower triangle read), taking over its storage; `V` is left
    // with the storage this object held before (empty the first time), ready to
    // be refilled. Returns true when the factor is usable (see above).
    bool factorize(Eigen::MatrixXd& V);

    // Gives the storage (now the factor) back to `V`, e.g. to build the next V in
    // it; this object is left empty.
    void release(Eigen::MatrixXd& V);
};

}  // namespace quennix
