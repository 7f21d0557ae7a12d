/*
 * Regresses residual cross-products on kinship entries to get starting variances for an iterative
 * REML fit. The regression strips X from y, solves for a slope, turns it into two variance
 * components and pulls an extreme split back inside. The guarded routine accepts that pair when
 * both parts are positive and otherwise splits the variance of y. Nothing is kept between calls.
 */
#include "reml_single/he_start.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <vector>

#include "core/number_text.h"
#include "numerics/he_regression.h"
#include "numerics/logdet.h"
#include "reml_single/dense_inputs.h"

namespace quennix {

namespace {

constexpr std::int64_t ALL_PAIRS_UP_TO_N = 3000;
constexpr std::int64_t MAX_PAIRS = 1000000;

// max(x, floor) where a NaN x gives the floor.
double at_least(double x, double floor) { return x > floor ? x : floor; }

std::string start_line(const std::string& label, const char* kind, const HE_result& r, const TraitScale& units) {
    return "📊 " + label + kind + "sigma_a2=" + detail::fixed_text(units.variance(r.sigma_a2), 6) +
           ", sigma_e2=" + detail::fixed_text(units.variance(r.sigma_e2), 6) + ", h2=" + detail::fixed_text(r.h2, 6) +
           "\n";
}

}  // namespace

template <typename Scalar>
HE_result HE_regression_fast_impl(const Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>& K,
                                  const Eigen::MatrixXd& X, const Eigen::VectorXd& y) {
    check_dense_single_trait_dimensions(K.rows(), K.cols(), X, y, "HE regression");
    const std::int64_t n = y.size();
    const Eigen::VectorXd r = least_squares_residuals(X, y, LeastSquaresRidge::Never).r;
    const double u = r.squaredNorm() / static_cast<double>(n);

    // Every pair below the diagonal up to ALL_PAIRS_UP_TO_N records; beyond, every
    // s-th column of each row, the walk ending after MAX_PAIRS pairs.
    HePairSettings pairs;
    if (n > ALL_PAIRS_UP_TO_N) {
        pairs.pairs = MAX_PAIRS;
        // All n(n-1)/2 pairs over MAX_PAIRS, rounded down: n = 3001 gives stride 4, n = 10000
        // gives 49. The product needs 64 bits, since 32 would overflow from n = 46342.
        pairs.stride = std::max<std::int64_t>(1, n * (n - 1) / (2 * MAX_PAIRS));
    }
    const std::vector<const Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>*> kernel = {&K};
    // An empty slope becomes 0, which puts all of u in sigma_e2 and ends as the 0.1/0.9 split
    // below.
    const double slope = he_slope_about(he_normal_equations(kernel, r, pairs), u).value_or(0.0);

    // A record's expected squared residual is roughly sigma_a2 K_jj + sigma_e2, so sigma_e2 is u
    // less slope times the mean diagonal. Float entries are widened before they are summed.
    const double mean_diag = K.diagonal().head(n).template cast<double>().sum() / static_cast<double>(n);
    double sigma_a2 = slope;
    double sigma_e2 = u - slope * mean_diag;
    // A negative part is replaced while the other stays, so the total can differ from u. With u =
    // 1 and mean_diag = 1, slope -0.2 gives 0.01 and 1.2, h2 = 0.0083, then 0.121 and 1.089; slope
    // 1.5 gives 1.5 and 0.99, h2 = 0.60, which stands.
    if (sigma_a2 < 0.0) sigma_a2 = 0.01 * u;
    if (sigma_e2 < 0.0) sigma_e2 = 0.99 * u;
    const double total = sigma_a2 + sigma_e2;
    // The 1e-32 keeps a zero total from giving 0/0; two zero variances are then returned, which
    // the guarded routine rejects.
    double h2 = sigma_a2 / std::max(total, 1e-32);
    if (h2 > 0.95) {
        sigma_a2 = sigma_e2 = 0.5 * total;
        h2 = 0.5;
    } else if (h2 < 0.01) {
        sigma_a2 = 0.1 * total;
        sigma_e2 = 0.9 * total;
        h2 = 0.1;
    }
    return {sigma_a2, sigma_e2, h2};
}

template <typename Scalar>
HE_result compute_single_reml_he_initial(const Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>& K,
                                         const Eigen::MatrixXd& X, const Eigen::VectorXd& y, Logger& logger,
                                         const std::string& label, bool verbose, const TraitScale& units) {
    // Checked outside the try, so that wrong dimensions reach the caller instead of turning into a
    // fallback.
    check_dense_single_trait_dimensions(K.rows(), K.cols(), X, y, "HE regression");
    const double var_y = computeVariance(y);
    const double floor = var_y > 9.999999999999999e-05 ? var_y * 1e-8 : 1e-12;
    try {
        const HE_result he = HE_regression_fast_impl(K, X, y);
        // NaN fails these comparisons as zero does, and leads to the fallback without a warning
        // line.
        if (he.sigma_a2 > 0.0 && he.sigma_e2 > 0.0) {
            HE_result start;
            start.sigma_a2 = at_least(he.sigma_a2, floor);
            start.sigma_e2 = at_least(he.sigma_e2, floor);
            start.h2 = start.sigma_a2 / at_least(start.sigma_a2 + start.sigma_e2, floor);
            if (verbose) logger << start_line(label, " HE initial values: ", start, units);
            return start;
        }
    } catch (const std::exception& e) {
        if (verbose)
            logger << "⚠️  " << label << " HE initialization failed: " << e.what()
                   << "; falling back to 0.3/0.7 var(y)\n";
    } catch (...) {
        if (verbose) logger << "⚠️  " << label << " HE initialization failed; falling back to 0.3/0.7 var(y)\n";
    }
    // For var_y = 2 this is 0.6 and 1.4 with h2 = 0.3; for a constant y both parts sit at the
    // 1e-12 floor and h2 is 0.5.
    HE_result fallback;
    fallback.sigma_a2 = at_least(0.3 * var_y, floor);
    fallback.sigma_e2 = at_least(0.7 * var_y, floor);
    fallback.h2 = fallback.sigma_a2 / at_least(fallback.sigma_a2 + fallback.sigma_e2, floor);
    if (verbose) logger << start_line(label, " fallback initial values: ", fallback, units);
    return fallback;
}

template HE_result HE_regression_fast_impl<float>(const Eigen::MatrixXf&, const Eigen::MatrixXd&,
                                                  const Eigen::VectorXd&);
template HE_result HE_regression_fast_impl<double>(const Eigen::MatrixXd&, const Eigen::MatrixXd&,
                                                   const Eigen::VectorXd&);
template HE_result compute_single_reml_he_initial<float>(const Eigen::MatrixXf&, const Eigen::MatrixXd&,
                                                         const Eigen::VectorXd&, Logger&, const std::string&, bool,
                                                         const TraitScale&);
template HE_result compute_single_reml_he_initial<double>(const Eigen::MatrixXd&, const Eigen::MatrixXd&,
                                                          const Eigen::VectorXd&, Logger&, const std::string&, bool,
                                                         const TraitScale&);

}  // namespace quennix
