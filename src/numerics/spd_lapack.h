#pragma once
// Cholesky factorisation, inverse and solves of symmetric positive definite
// matrices through LAPACK (OpenBLAS's blocked dpotrf/dpotri/dpotrs/dtrsm), for
// the matrices of thousands of rows that Eigen's unblocked LLT/LDLT would take
// many times longer over. Every routine works in place on column-major storage
// and accepts a block of a larger matrix (its outer stride is the leading
// dimension). Only the lower triangle of the input is read.
#include <Eigen/Dense>

namespace quennix {

// A = L L' in place: the lower triangle of A becomes L; the strict upper triangle
// is never touched, so a caller holding both triangles can restore A from it and
// retry. False when A is not positive definite to working precision or a pivot
// is not finite; the lower triangle then holds partial work.
bool spd_cholesky_in_place(Eigen::Ref<Eigen::MatrixXd> A);

// A = A^-1 in place, both triangles filled. False when A is not positive definite
// or the inverse is not finite; the strict upper triangle is then still A's own.
bool spd_inverse_in_place(Eigen::Ref<Eigen::MatrixXd> A);

// B = (L L')^-1 B for the factor of spd_cholesky_in_place.
void cholesky_solve_in_place(const Eigen::Ref<const Eigen::MatrixXd>& L, Eigen::Ref<Eigen::MatrixXd> B);

// B = L^-1 B (forward substitution) for the factor of spd_cholesky_in_place.
void cholesky_forward_in_place(const Eigen::Ref<const Eigen::MatrixXd>& L, Eigen::Ref<Eigen::MatrixXd> B);

}  // namespace quennix
