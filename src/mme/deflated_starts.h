#pragma once
// Start blocks for many solves with one C under PCG (Init-CG): each
// right-hand side b starts from x0 = U (U'CU)^-1 U'b, its projection on a few
// approximate eigenvectors U of the preconditioned C at the low end of its
// spectrum. A few small eigenvalues standing apart from the rest cost every CG
// solve many iterations; a start without their components saves them in each
// later solve, whose stopping test stays the same. U are the Ritz vectors of
// the smallest Ritz values of one PCG run (its Lanczos process).
#include <Eigen/Dense>

#include "mme/c_solver.h"

namespace quennix {

// The most memory the Lanczos vectors of one build are kept in.
constexpr double DEFLATED_BASIS_BYTES = 2.0 * 1024.0 * 1024.0 * 1024.0;

class DeflatedStarts {
public:
    // Runs PCG on C x = b (at most max_steps steps, to a relative residual
    // of 1e-10) for its tridiagonal and its Lanczos vectors, kept in float32
    // when max_steps of them fit basis_bytes; otherwise a second run as far
    // rebuilds them into the Ritz vectors. False, none kept, when C is not
    // set up under PCG, b is zero, the run is too short to resolve `vectors`
    // Ritz pairs, or it breaks down.
    bool build(const CSolver& C, const Eigen::VectorXd& b, int vectors, int max_steps,
               double basis_bytes = DEFLATED_BASIS_BYTES);
    Eigen::Index size() const { return U_.cols(); }
    // The Ritz vectors, M-orthonormal for the preconditioner M (n x size()).
    const Eigen::MatrixXd& vectors() const { return U_; }
    // X = U (U'CU)^-1 U'E for the unit columns E = [e_start, ..., e_(start + count - 1)];
    // empty (a zero start) without vectors.
    void unit_columns_start(int start, int count, Eigen::MatrixXd& X) const;

private:
    Eigen::MatrixXd U_;
    Eigen::LLT<Eigen::MatrixXd> projection_;  // of U'CU
};

}  // namespace quennix
