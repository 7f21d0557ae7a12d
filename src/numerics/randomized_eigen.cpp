#include "numerics/randomized_eigen.h"

#include <algorithm>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

#include "numerics/kernel_products.h"
#include "numerics/random_draws.h"
#include "numerics/single_threaded_blas.h"
#include "numerics/symmetric_eigen.h"

namespace quennix {

namespace {

constexpr double NEGATIVE_ZERO_BAND = 1e-12;

// out = K in, without ever widening a float K; tiled so that the bytes do not
// depend on the thread count.
template <typename KernelMatrix>
void kernel_times(const KernelMatrix& K, const Eigen::MatrixXd& in, Eigen::MatrixXd& out) {
    dense_kernel_matmat(K, in, out);
}

}  // namespace

template <typename KernelMatrix>
void randomized_eig_basic(const KernelMatrix& K, int k, int oversample, int power_iters, Eigen::MatrixXd& U,
                          Eigen::VectorXd& evals, std::uint64_t seed) {
    const Eigen::Index n = K.rows();
    const std::int64_t want = static_cast<std::int64_t>(k) + oversample;
    const Eigen::Index m = static_cast<Eigen::Index>(std::min<std::int64_t>(n, want));
    if (m <= 0) throw std::runtime_error("randomized_eig_basic: m <= 0");
    if (K.cols() != n) throw std::invalid_argument("randomized_eig_basic: K is not square");
    // The products with K are tiled; everything else (QR, the small products,
    // LAPACK's eigensolver) runs on one thread, whose sums do not move with the
    // thread count: the decomposition has the same bytes for any --threads.
    const SingleThreadedBlas one_blas_thread;
    const SingleThreadedEigen one_eigen_thread;

    // Sketch, column-major: entry (i, j) is deviate j*n + i.
    std::mt19937_64 gen(seed);
    PolarNormal normal;
    Eigen::MatrixXd omega(n, m);
    for (Eigen::Index j = 0; j < m; ++j)
        for (Eigen::Index i = 0; i < n; ++i) omega(i, j) = normal.draw(gen);

    Eigen::MatrixXd Y(n, m), KY(n, m);
    kernel_times(K, omega, Y);
    for (int it = 0; it < power_iters; ++it) {
        kernel_times(K, Y, KY);
        kernel_times(K, KY, Y);
    }
    omega.resize(0, 0);

    Eigen::HouseholderQR<Eigen::MatrixXd> qr(Y);
    Y.resize(0, 0);
    Eigen::MatrixXd Q = Eigen::MatrixXd::Identity(n, m);
    Q.applyOnTheLeft(qr.householderQ());
    qr = Eigen::HouseholderQR<Eigen::MatrixXd>();

    kernel_times(K, Q, KY);
    Eigen::MatrixXd B = Q.transpose() * KY;
    KY.resize(0, 0);
    B = (0.5 * (B + B.transpose())).eval();

    // B is m x m with m up to the rank cap plus oversampling (hundreds to
    // thousands): LAPACK's divide and conquer. B becomes its eigenvectors.
    Eigen::VectorXd lambda;
    // A non-finite sketch product (NaN or Inf in K) has no eigenpairs to report.
    if (!B.allFinite() || !symmetric_eigen_dc(B, lambda) || !lambda.allFinite())
        throw std::runtime_error("randomized_eig_basic: small eig failed");

    std::vector<Eigen::Index> order(static_cast<std::size_t>(m));
    std::iota(order.begin(), order.end(), Eigen::Index{0});
    std::sort(order.begin(), order.end(), [&](Eigen::Index a, Eigen::Index b) { return lambda[a] > lambda[b]; });

    const Eigen::Index r = std::max<Eigen::Index>(1, std::min<Eigen::Index>(k, m));
    Eigen::MatrixXd V(m, r);
    evals.resize(r);
    for (Eigen::Index i = 0; i < r; ++i) {
        const Eigen::Index j = order[static_cast<std::size_t>(i)];
        const double v = lambda[j];
        evals[i] = (v > -NEGATIVE_ZERO_BAND && v < 0.0) ? 0.0 : v;
        V.col(i) = B.col(j);
    }
    U.noalias() = Q * V;
}

template void randomized_eig_basic<Eigen::MatrixXf>(const Eigen::MatrixXf&, int, int, int, Eigen::MatrixXd&,
                                                    Eigen::VectorXd&, std::uint64_t);
template void randomized_eig_basic<Eigen::MatrixXd>(const Eigen::MatrixXd&, int, int, int, Eigen::MatrixXd&,
                                                    Eigen::VectorXd&, std::uint64_t);

void randomized_eig_basic(const Eigen::MatrixXd& K, int k, int oversample, Eigen::MatrixXd& U,
                          Eigen::VectorXd& evals) {
    randomized_eig_basic(K, k, oversample, RANDOMIZED_EIG_POWER_ITERS, U, evals, RANDOMIZED_EIG_SEED);
}

}  // namespace quennix
