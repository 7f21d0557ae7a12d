/*
 * Gives a REML fit its starting variances by regressing products of residuals on kernel entries
 * over sampled pairs of individuals. The fixed effects come out first by least squares, and the
 * residuals then feed both the variance vy and the pair sums. The slope becomes sigma_a2, the
 * remainder of vy becomes sigma_e2, and both are pulled inside the h2 limits before being printed
 * and returned. K itself is not modified: its rescaling travels as a factor, so the results refer
 * to the rescaled kernel.
 */
#include "reml_single/robust_he.h"

#include <cmath>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/number_text.h"
#include "numerics/he_regression.h"

namespace quennix {

namespace {

// The cap starts to bind at n = 1415, which has 1,000,405 pairs; n = 1414 has 998,991 and draws
// that many.
constexpr std::int64_t MAX_DRAWS = 1000000;
constexpr double CUT_OFF = 0.4;
constexpr double MIN_H2 = 0.02, MAX_H2 = 0.98;

}  // namespace

template <typename Scalar>
RobustHE Robust_HE_init(const Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>& K, const Eigen::MatrixXd& X,
                        const Eigen::VectorXd& y, std::ostream& out, std::uint64_t pair_seed,
                        const TraitScale& units) {
    const std::int64_t n = y.size();
    if (K.rows() != n || K.cols() != n || X.rows() != n) throw std::runtime_error("Robust_HE_init: dimension mismatch");

    const LeastSquaresResiduals ls = least_squares_residuals(X, y, LeastSquaresRidge::AfterFailedFactor);
    if (!ls.solved) throw std::runtime_error("Robust_HE_init: LDLT(X'X) failed");
    const Eigen::VectorXd& r = ls.r;

    double mean_diag = 0.0;
    for (std::int64_t i = 0; i < n; ++i) mean_diag += static_cast<double>(K(i, i));
    if (n >= 1) mean_diag /= static_cast<double>(n);
    // A mean diagonal of 2 gives 0.5; one within 1e-8 of 1, or exactly 0, leaves K unscaled, which
    // also avoids dividing by zero.
    const double scale = (std::abs(mean_diag - 1.0) > 1e-8 && mean_diag != 0.0) ? 1.0 / mean_diag : 1.0;
    const double vy = r.squaredNorm() / static_cast<double>(n >= 1 ? n : 1);

    // Pairs below the diagonal, drawn row first: pair (i, j) has probability 1/((n-1) i).
    const std::vector<const Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>*> kernel = {&K};
    const std::int64_t all_pairs = n * (n - 1) / 2;
    HePairSettings every_pair;
    every_pair.kernel_scale = scale;
    HePairSettings draws = every_pair;
    draws.rule = HePairRule::DrawRowThenColumn;
    draws.pairs = all_pairs <= MAX_DRAWS ? all_pairs : MAX_DRAWS;
    draws.seed = pair_seed;
    draws.max_abs_entry = CUT_OFF;
    HeNormalEquations sums = he_normal_equations(kernel, r, draws);
    // No draw kept: every pair once, without the cut-off.
    if (sums.pairs == 0) sums = he_normal_equations(kernel, r, every_pair);

    double sigma_a2 = 0.0, sigma_e2 = vy;
    if (const std::optional<double> slope = he_slope_about(sums, vy)) {
        sigma_a2 = *slope;
        // Uses the raw slope, before the sign repair below: with vy = 1 and slope -0.2, sigma_e2
        // is 1.2 and sigma_a2 then becomes 1e-6.
        sigma_e2 = vy - scale * mean_diag * sigma_a2;
        if (sigma_a2 < 0.0) sigma_a2 = 1e-6 * vy;
    }
    if (sigma_e2 < 0.0) sigma_e2 = 1e-3 * vy;
    double h2 = 0.5;
    const double total = sigma_a2 + sigma_e2;
    // Written as a negation so that a NaN total also lands here; h2 keeps its 0.5.
    if (!(total > 0.0)) {
        sigma_a2 = sigma_e2 = 0.5;
    } else {
        h2 = sigma_a2 / total;
        // Clamping moves variance between the parts but keeps their total: vy = 1 with slope 1.5
        // gives 1.5 and 0.001, h2 is cut to 0.98, and the parts become 1.47098 and 0.03002.
        if (h2 < MIN_H2) {
            h2 = MIN_H2, sigma_a2 = MIN_H2 * total, sigma_e2 = (1.0 - MIN_H2) * total;
        } else if (h2 > MAX_H2) {
            h2 = MAX_H2, sigma_a2 = MAX_H2 * total, sigma_e2 = (1.0 - MAX_H2) * total;
        }
    }
    out << "[Robust_HE_init] pairs=" << std::to_string(sums.pairs) << "  sa2=" << detail::fixed_text(units.variance(sigma_a2), 6)
        << "  se2=" << detail::fixed_text(units.variance(sigma_e2), 6) << "  h2=" << detail::fixed_text(h2, 6)
        << "  (K normalized)  (|Kij|<" << detail::fixed_text(CUT_OFF, 6) << ")\n";
    return {sigma_a2, sigma_e2, h2, sums.pairs};
}

// The template body lives in this source file, so callers can link only against the scalar types
// instantiated here.
template RobustHE Robust_HE_init<float>(const Eigen::MatrixXf&, const Eigen::MatrixXd&, const Eigen::VectorXd&,
                                        std::ostream&, std::uint64_t, const TraitScale&);
template RobustHE Robust_HE_init<double>(const Eigen::MatrixXd&, const Eigen::MatrixXd&, const Eigen::VectorXd&,
                                         std::ostream&, std::uint64_t, const TraitScale&);

}  // namespace quennix
