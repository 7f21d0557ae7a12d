#pragma once
// The dense single-step matrix H from the blocks of the pedigree relationship
// matrix A (1 = individuals without genotype, 2 = genotyped) and the genomic block
// G22, in single precision, solving with a factor of A22 instead of inverting it:
//   H11 = A11 + S'(G* - A22)S,  H21 = A21 + (G* - A22)S,  H22 = G*,  S = A22^-1 A21,
// with G* = G22 when tau = omega = 1 (compared exactly) and otherwise
//   G* = (tau (G22 + ridge I)^-1 + (1 - omega) A22^-1)^-1.
// The factorisations, solves and products run through OpenBLAS.
#include <Eigen/Dense>

namespace quennix {

// Solves M X = B with a factor of M that reads only its lower triangle (Cholesky,
// or symmetric pivoting when M is not positive definite). Throws
// std::runtime_error "LDLT failed" when a pivot is not finite or is zero to
// working precision.
Eigen::MatrixXf ldlt_solve_lower(const Eigen::MatrixXf& M, const Eigen::MatrixXf& B);

// H in place of A: `H` holds A with the n1 individuals without genotype first
// and becomes H, symmetric with both triangles filled and built from lower
// triangles: of A22, G22 + ridge I and the blended matrix in the factorisations,
// and of the correction G* - A22. Work space beyond H: a few n2 x n2 and two
// n2 x n1 matrices. Throws "G22 dim mismatch", "LDLT failed", and "H matrix has
// non-finite values" rather than leave NaN or Inf in H.
void single_step_h_in_place(Eigen::MatrixXf& H, Eigen::Index n1, const Eigen::MatrixXf& G22, double tau,
                            double omega, float ridge);

// H (n1 + n2 square, block 1 first) from the four blocks. Throws "A11 must be
// square", "A22 must be square", "G22 dim mismatch", "A12 dim mismatch", "A21 dim
// mismatch" (checked in that order), then as single_step_h_in_place.
Eigen::MatrixXf HkinCpp_fast_blocks_loweronly(const Eigen::MatrixXf& A11, const Eigen::MatrixXf& A12,
                                              const Eigen::MatrixXf& A21, const Eigen::MatrixXf& A22,
                                              const Eigen::MatrixXf& G22, double tau, double omega, float ridge);

}  // namespace quennix
