#pragma once
// Leading eigenpairs of a symmetric relationship matrix by a randomized range
// finder: Gaussian sketch, power iterations, Householder QR and a small
// symmetric eigenproblem on Q' K Q. A float K stays in float: its products go
// through dense_kernel_matmat. Everything else is double.
#include <Eigen/Dense>

#include <cstdint>

namespace quennix {

// Every caller uses one power iteration; their settings default to this sketch
// seed, which the program keeps whatever --probe-seed says.
constexpr int RANDOMIZED_EIG_POWER_ITERS = 1;
constexpr std::uint64_t RANDOMIZED_EIG_SEED = 20260422ULL;

// m = min(n, k + oversample) sketch columns; returns r = max(1, min(k, m))
// eigenpairs, eigenvalues decreasing (values in (-1e-12, 0) written as 0),
// eigenvectors as the columns of U. A fresh MT19937-64 seeded with `seed`
// fills the sketch column by column with polar-method normals, so equal calls
// give equal results. Throws std::runtime_error "randomized_eig_basic: m <= 0"
// or "randomized_eig_basic: small eig failed" (U and evals then untouched).
// Instantiated for Eigen::MatrixXf and Eigen::MatrixXd.
template <typename KernelMatrix>
void randomized_eig_basic(const KernelMatrix& K, int k, int oversample, int power_iters, Eigen::MatrixXd& U,
                          Eigen::VectorXd& evals, std::uint64_t seed);

// The double-precision call with the fixed power-iteration count and seed.
void randomized_eig_basic(const Eigen::MatrixXd& K, int k, int oversample, Eigen::MatrixXd& U,
                          Eigen::VectorXd& evals);

}  // namespace quennix
