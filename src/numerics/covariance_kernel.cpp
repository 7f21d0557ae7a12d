#include "numerics/covariance_kernel.h"

#include <cblas.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "core/number_text.h"
#include "numerics/random_draws.h"

namespace quennix {

namespace {

// w = K v from K's lower triangle (BLAS symv): half the memory traffic of a
// general product, which is what bounds the check on a large kernel. The float
// product rounds v to float and widens the result.
void lower_symmetric_matvec(const Eigen::MatrixXf& K, const Eigen::VectorXd& v, Eigen::VectorXd& w) {
    const int n = static_cast<int>(K.rows());
    const Eigen::VectorXf v_single = v.cast<float>();
    Eigen::VectorXf w_single(n);
    cblas_ssymv(CblasColMajor, CblasLower, n, 1.0f, K.data(), std::max(n, 1), v_single.data(), 1, 0.0f,
                w_single.data(), 1);
    w = w_single.cast<double>();
}
void lower_symmetric_matvec(const Eigen::MatrixXd& K, const Eigen::VectorXd& v, Eigen::VectorXd& w) {
    const int n = static_cast<int>(K.rows());
    w.resize(n);
    cblas_dsymv(CblasColMajor, CblasLower, n, 1.0, K.data(), std::max(n, 1), v.data(), 1, 0.0, w.data(), 1);
}

template <typename KernelMatrix>
SpectrumEnds spectrum_ends_of(const KernelMatrix& K, int steps, std::uint64_t seed) {
    const Eigen::Index n = K.rows();
    if (K.cols() != n) throw std::invalid_argument("lanczos_spectrum_ends: the matrix is not square");
    if (n > INT_MAX) throw std::invalid_argument("lanczos_spectrum_ends: dimension exceeds the BLAS integer range");
    if (n == 0) return {};
    const Eigen::Index m = std::min<Eigen::Index>(std::max(steps, 1), n);
    Eigen::MatrixXd V(n, m), KV(n, m);
    Eigen::VectorXd v = rademacher_vec(static_cast<int>(n), seed, 0);
    v /= v.norm();
    Eigen::VectorXd w;
    Eigen::Index built = 0;
    int restarts = 0;
    while (built < m) {
        V.col(built) = v;
        lower_symmetric_matvec(K, v, w);
        KV.col(built) = w;
        ++built;
        if (built == m) break;
        const double scale = w.norm();
        // Full reorthogonalisation (twice) keeps the basis orthonormal, so no
        // ghost copies of converged Ritz values appear.
        for (int pass = 0; pass < 2; ++pass) w.noalias() -= V.leftCols(built) * (V.leftCols(built).transpose() * w);
        double b = w.norm();
        if (!(b > 1e-10 * scale)) {
            // An invariant subspace (up to rounding): go on from a new start orthogonal to it.
            w = rademacher_vec(static_cast<int>(n), seed, ++restarts);
            for (int pass = 0; pass < 2; ++pass)
                w.noalias() -= V.leftCols(built) * (V.leftCols(built).transpose() * w);
            b = w.norm();
            if (!(b > 0.0)) break;
        }
        v = w / b;
    }
    // The Rayleigh-Ritz projection V' K V, formed from the stored products: its
    // eigenvalues stay inside K's spectrum whatever the rounding of the recurrence.
    Eigen::MatrixXd T = V.leftCols(built).transpose() * KV.leftCols(built);
    T = 0.5 * (T + T.transpose()).eval();
    if (!T.allFinite()) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        return {nan, nan};
    }
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(T, Eigen::EigenvaluesOnly);
    return {es.eigenvalues()(0), es.eigenvalues()(built - 1)};
}

std::string row_text(Eigen::Index i, const std::vector<std::string>& ids) {
    const std::string number = "row " + std::to_string(static_cast<long long>(i) + 1);
    if (static_cast<std::size_t>(i) < ids.size()) return ids[static_cast<std::size_t>(i)] + " (" + number + ")";
    return number;
}

std::string not_covariance_prefix(const std::string& name) {
    return "The relationship matrix " + name + " is not a covariance matrix: ";
}

// The smallest eigenvalue of [a c; c b].
double smallest_eigenvalue_2x2(double a, double b, double c) {
    const double half_sum = 0.5 * (a + b), half_diff = 0.5 * (a - b);
    return half_sum - std::hypot(half_diff, c);
}

// What one column of K shows: its first entry that is not finite, and the most
// negative 2 x 2 principal minor eigenvalue it takes part in.
struct ColumnScan {
    Eigen::Index non_finite_row = -1;
    double lowest_pair = 0.0;
    Eigen::Index lowest_pair_row = -1;
};

template <typename KernelMatrix>
void require_covariance_kernel_of(const KernelMatrix& K, const std::string& name, const std::vector<std::string>& ids,
                                  const CovarianceKernelSettings& settings) {
    const Eigen::Index n = K.rows();
    if (K.cols() != n)
        throw std::runtime_error("The relationship matrix " + name + " is " + std::to_string(K.rows()) + " x " +
                                 std::to_string(K.cols()) + ", not square");
    Eigen::VectorXd root_diag(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        const double d = static_cast<double>(K(i, i));
        if (!std::isfinite(d) || !(d > 0.0))
            throw std::runtime_error(not_covariance_prefix(name) + "its diagonal entry for " + row_text(i, ids) +
                                     " is " + detail::general_text(d, 6) +
                                     "; every diagonal entry must be a positive finite number");
        root_diag(i) = std::sqrt(d);
    }

    // Every entry once, column by column: |K_ij| <= sqrt(K_ii K_jj) holds in any
    // covariance matrix, so a pair that breaks it shows a negative eigenvalue.
    std::vector<ColumnScan> columns(static_cast<std::size_t>(n));
#pragma omp parallel for schedule(static) num_threads(std::max(settings.threads, 1)) if (n > 256)
    for (Eigen::Index j = 0; j < n; ++j) {
        ColumnScan& scan = columns[static_cast<std::size_t>(j)];
        for (Eigen::Index i = 0; i < n; ++i) {
            const double v = static_cast<double>(K(i, j));
            if (!std::isfinite(v)) {
                scan.non_finite_row = i;
                break;
            }
            if (i != j && std::abs(v) > root_diag(i) * root_diag(j)) {
                const double lowest = smallest_eigenvalue_2x2(root_diag(i) * root_diag(i),
                                                              root_diag(j) * root_diag(j), v);
                if (lowest < scan.lowest_pair) {
                    scan.lowest_pair = lowest;
                    scan.lowest_pair_row = i;
                }
            }
        }
    }
    double lowest_pair = 0.0;
    for (Eigen::Index j = 0; j < n; ++j) {
        const ColumnScan& scan = columns[static_cast<std::size_t>(j)];
        if (scan.non_finite_row >= 0)
            throw std::runtime_error("The relationship matrix " + name + " holds a value that is not a finite number "
                                     "at " + row_text(scan.non_finite_row, ids) + ", column " +
                                     std::to_string(static_cast<long long>(j) + 1));
        lowest_pair = std::min(lowest_pair, scan.lowest_pair);
    }

    const SpectrumEnds ends = spectrum_ends_of(K, settings.lanczos_steps, settings.seed);
    const double highest = std::max(ends.highest, root_diag.array().square().maxCoeff());
    const double lowest = std::min(ends.lowest, lowest_pair);
    if (!std::isfinite(lowest) || !std::isfinite(highest) || lowest < -settings.negative_tolerance * highest)
        throw std::runtime_error(not_covariance_prefix(name) + "it has an eigenvalue of about " +
                                 detail::scientific_text(lowest, 3) + " against a largest of " +
                                 detail::scientific_text(highest, 3) + " (below -" +
                                 detail::general_text(settings.negative_tolerance, 3) +
                                 " times the largest); a relationship matrix must be positive semi-definite");
}

}  // namespace

SpectrumEnds lanczos_spectrum_ends(const Eigen::MatrixXf& K, int steps, std::uint64_t seed) {
    return spectrum_ends_of(K, steps, seed);
}
SpectrumEnds lanczos_spectrum_ends(const Eigen::MatrixXd& K, int steps, std::uint64_t seed) {
    return spectrum_ends_of(K, steps, seed);
}

void require_covariance_kernel(const Eigen::MatrixXf& K, const std::string& name, const std::vector<std::string>& ids,
                               const CovarianceKernelSettings& settings) {
    require_covariance_kernel_of(K, name, ids, settings);
}
void require_covariance_kernel(const Eigen::MatrixXd& K, const std::string& name, const std::vector<std::string>& ids,
                               const CovarianceKernelSettings& settings) {
    require_covariance_kernel_of(K, name, ids, settings);
}

}  // namespace quennix
