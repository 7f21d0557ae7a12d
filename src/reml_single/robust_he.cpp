#include "reml_single/robust_he.h"

#include <cmath>
#include <random>
#include <stdexcept>

#include "core/number_text.h"
#include "numerics/random_draws.h"

namespace quennix {

namespace {

constexpr std::int64_t MAX_DRAWS = 1000000;
constexpr double CUT_OFF = 0.4;
constexpr double MIN_H2 = 0.02, MAX_H2 = 0.98;

struct PairSums {
    std::int64_t count = 0;
    double k = 0.0, k2 = 0.0, krr = 0.0;
    void add(double kij, double rr) {
        ++count;
        k += kij;
        k2 += kij * kij;
        krr += kij * rr;
    }
};

}  // namespace

template <typename Scalar>
RobustHE Robust_HE_init(const Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>& K, const Eigen::MatrixXd& X,
                        const Eigen::VectorXd& y, std::ostream& out, std::uint64_t pair_seed) {
    const std::int64_t n = y.size();
    if (K.rows() != n || K.cols() != n || X.rows() != n) throw std::runtime_error("Robust_HE_init: dimension mismatch");

    Eigen::MatrixXd XtX = X.transpose() * X;
    Eigen::LDLT<Eigen::MatrixXd> ldlt(XtX);
    if (ldlt.info() != Eigen::Success) {
        XtX.diagonal().array() += 1e-10;
        ldlt.compute(XtX);
        if (ldlt.info() != Eigen::Success) throw std::runtime_error("Robust_HE_init: LDLT(X'X) failed");
    }
    const Eigen::VectorXd r = y - X * ldlt.solve(X.transpose() * y);

    double mean_diag = 0.0;
    for (std::int64_t i = 0; i < n; ++i) mean_diag += static_cast<double>(K(i, i));
    if (n >= 1) mean_diag /= static_cast<double>(n);
    const double scale = (std::abs(mean_diag - 1.0) > 1e-8 && mean_diag != 0.0) ? 1.0 / mean_diag : 1.0;
    const double vy = r.squaredNorm() / static_cast<double>(n >= 1 ? n : 1);

    // Pairs below the diagonal, drawn row first: pair (i, j) has probability 1/((n-1) i).
    PairSums sums;
    const std::int64_t all_pairs = n * (n - 1) / 2;
    const std::int64_t draws = all_pairs <= MAX_DRAWS ? all_pairs : MAX_DRAWS;
    std::mt19937_64 gen(pair_seed);
    for (std::int64_t d = 0; d < draws; ++d) {
        const auto i = static_cast<Eigen::Index>(uniform_int_lemire(gen, 1, static_cast<std::uint64_t>(n - 1)));
        const auto j = static_cast<Eigen::Index>(uniform_int_lemire(gen, 0, static_cast<std::uint64_t>(i)));
        const double kij = scale * static_cast<double>(K(i, j));
        if (std::abs(kij) > CUT_OFF) continue;
        sums.add(kij, r(i) * r(j));
    }
    if (sums.count == 0) {
        for (Eigen::Index i = 1; i < n; ++i)
            for (Eigen::Index j = 0; j < i; ++j) sums.add(scale * static_cast<double>(K(i, j)), r(i) * r(j));
    }

    const double c = static_cast<double>(sums.count > 0 ? sums.count : 1);
    const double mean_k = sums.k / c, var_k = sums.k2 / c - mean_k * mean_k;
    double sigma_a2 = 0.0, sigma_e2 = vy;
    if (var_k > 0.0) {
        sigma_a2 = (sums.krr / c - mean_k * vy) / var_k;
        sigma_e2 = vy - scale * mean_diag * sigma_a2;
        if (sigma_a2 < 0.0) sigma_a2 = 1e-6 * vy;
    }
    if (sigma_e2 < 0.0) sigma_e2 = 1e-3 * vy;
    double h2 = 0.5;
    const double total = sigma_a2 + sigma_e2;
    if (!(total > 0.0)) {
        sigma_a2 = sigma_e2 = 0.5;
    } else {
        h2 = sigma_a2 / total;
        if (h2 < MIN_H2) {
            h2 = MIN_H2, sigma_a2 = MIN_H2 * total, sigma_e2 = (1.0 - MIN_H2) * total;
        } else if (h2 > MAX_H2) {
            h2 = MAX_H2, sigma_a2 = MAX_H2 * total, sigma_e2 = (1.0 - MAX_H2) * total;
        }
    }
    out << "[Robust_HE_init] pairs=" << std::to_string(sums.count) << "  sa2=" << detail::fixed_text(sigma_a2, 6)
        << "  se2=" << detail::fixed_text(sigma_e2, 6) << "  h2=" << detail::fixed_text(h2, 6)
        << "  (K normalized)  (|Kij|<" << detail::fixed_text(CUT_OFF, 6) << ")\n";
    return {sigma_a2, sigma_e2, h2, sums.count};
}

template RobustHE Robust_HE_init<float>(const Eigen::MatrixXf&, const Eigen::MatrixXd&, const Eigen::VectorXd&,
                                        std::ostream&, std::uint64_t);
template RobustHE Robust_HE_init<double>(const Eigen::MatrixXd&, const Eigen::MatrixXd&, const Eigen::VectorXd&,
                                         std::ostream&, std::uint64_t);

}  // namespace quennix
