/*
 * Regresses products of adjusted phenotypes on kernel entries over record pairs and packs the
 * outcome into the record the iterative fits also return. Inputs are checked first, then the trait
 * is standardised, adjusted for fixed effects and reduced to one variance Vp. Kernels that look
 * like the identity are sorted out before the pairs are summed, since the list of included kernels
 * fixes which coefficient belongs to which kernel. Coefficients are clipped to shares, shares are
 * multiplied by Vp, and variances go back to the trait's units as the last numerical step.
 * Boundary flags gather along the way from several of these steps.
 */
#include "reml_multi/he_regression.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/number_text.h"
#include "core/run_log.h"
#include "numerics/frobenius.h"
#include "numerics/he_regression.h"
#include "numerics/trait_scale.h"
#include "reml_multi/kernel_diagnostics.h"

namespace quennix {

namespace {

// Ridge passed to the solver of the normal equations. It is a fixed number, which is why the
// regression is run on products divided by Vp and not on raw ones.
constexpr double REGRESSION_RIDGE = 1e-6;
// A share at or below this counts as being on the boundary, so negative coefficients clipped to 0
// are flagged as well.
constexpr double KERNEL_BOUNDARY_H2 = 1e-5;
constexpr double ADJUSTED_NOISE_SHARE = 1e-18;  // of y'y: residual RMS within 1e-9 of the data's
const char* const HE_WHO = "HE regression";

std::string fixed4(double x) { return detail::fixed_text(x, 4); }

// Shapes are tested before values, so a kernel of the wrong size is reported as such even when it
// also holds NaN. A null X, or one without columns, passes: it means that the phenotype is just
// centred.
void validate_inputs(const std::vector<Eigen::MatrixXd>& kernels, const Eigen::VectorXd& y,
                     const std::vector<std::string>& names, int max_pairs, const Eigen::MatrixXd* X) {
    const Eigen::Index n = y.size();
    if (max_pairs < 1)
        throw std::runtime_error(std::string(HE_WHO) + ": the pair cap must be at least 1 (got " +
                                 std::to_string(max_pairs) + ")");
    if (kernels.empty()) throw std::runtime_error(std::string(HE_WHO) + ": no kernel was given");
    if (!y.allFinite()) throw std::runtime_error(std::string(HE_WHO) + ": the response holds values that are not finite");
    for (std::size_t k = 0; k < kernels.size(); ++k) {
        const Eigen::MatrixXd& Kk = kernels[k];
        const std::string name = multi_reml_component_name(names, static_cast<int>(k));
        if (Kk.rows() != n || Kk.cols() != n)
            throw std::runtime_error(std::string(HE_WHO) + ": kernel " + name + " is " + std::to_string(Kk.rows()) + "x" +
                                     std::to_string(Kk.cols()) + " for " + std::to_string(n) + " records");
        if (!Kk.allFinite())
            throw std::runtime_error(std::string(HE_WHO) + ": kernel " + name + " holds values that are not finite");
    }
    if (X != nullptr && X->cols() > 0) {
        if (X->rows() != n)
            throw std::runtime_error(std::string(HE_WHO) + ": the fixed-effect design has " + std::to_string(X->rows()) +
                                     " rows for " + std::to_string(n) + " records");
        if (!X->allFinite())
            throw std::runtime_error(std::string(HE_WHO) + ": the fixed-effect design holds values that are not finite");
    }
}

// The phenotype adjusted for fixed effects, and the number of columns taken.
struct AdjustedPhenotype {
    Eigen::VectorXd r;
    // Centring on the mean uses one degree of freedom, hence the default; it divides the sum of
    // squares as n - p.
    Eigen::Index p = 1;
};

// Subtracts the mean when there is no design, otherwise takes least-squares residuals. When the
// solve fails, p keeps its default of 1, so the variance is then divided by n - 1 and not by n
// minus the columns of X.
AdjustedPhenotype adjust_phenotype(const Eigen::VectorXd& y, const Eigen::MatrixXd* X, Logger& log) {
    AdjustedPhenotype a;
    if (X == nullptr || X->cols() == 0) {
        a.r = (y.array() - (y.size() > 0 ? y.mean() : 0.0)).matrix();
        return a;
    }
    LeastSquaresResiduals ls = least_squares_residuals(*X, y, LeastSquaresRidge::Always);
    a.r = std::move(ls.r);
    if (!ls.solved) {
        log << "⚠️  OLS fixed-effect solve failed; HE falls back to mean-centered phenotype\n";
        return a;
    }
    a.p = X->cols();
    log << "Fixed effects adjusted by OLS residuals (p=" << a.p << ")\n";
    return a;
}

std::string r2_text(double r2) { return std::isfinite(r2) ? fixed4(r2) : std::string("NA"); }

}  // namespace

// Vp, sigma and its standard errors stay in standardised units until the conversion loop near the
// end; values logged before that are converted one by one. Shares have no unit and are never
// converted.
MultiComponentREMLResult estimateVarianceByHE(const std::vector<Eigen::MatrixXd>& kernels, const Eigen::VectorXd& y,
                                              const std::vector<std::string>& names, Logger& logger, int maxPairs,
                                              const Eigen::MatrixXd* X, std::uint64_t pair_seed) {
    validate_inputs(kernels, y, names, maxPairs, X);
    const Eigen::Index n = y.size();
    const int K = static_cast<int>(kernels.size());
    auto name = [&](int k) { return multi_reml_component_name(names, k); };

    const std::string rule(90, '=');
    logger << "\n" << rule << "\n🧮 HE (Haseman-Elston) Regression Analysis\n" << rule << "\n\n";
    logger << "Method: HE Regression (non-iterative)\nSamples: " << n << "\nComponents: " << K << "\n\n";

    // The regression runs on the standardised trait (its least-squares residual
    // over its spread), so neither the units nor an offset of the trait reach
    // the ridged normal equations below; variances are converted back at the end.
    const TraitScale trait = standardise_trait(
        X != nullptr && X->cols() > 0 ? *X : Eigen::MatrixXd(Eigen::MatrixXd::Ones(n, 1)), y);
    const AdjustedPhenotype adjusted = adjust_phenotype(trait.y, X, logger);
    const Eigen::VectorXd& r = adjusted.r;
    // The divisor is held at 1 or more, so a design with as many columns as records does not
    // divide by zero.
    const double Vp = r.squaredNorm() / static_cast<double>(std::max<Eigen::Index>(n - adjusted.p, 1));
    // A phenotype the fixed effects explain completely leaves residuals at the
    // level of rounding, not a variance to partition.
    const bool rounding_only =
        trait.variance(r.squaredNorm()) <= ADJUSTED_NOISE_SHARE * y.squaredNorm();
    // The negated comparison also catches NaN. Vp must be positive and finite from here on because
    // its inverse scales the pair products.
    if (!(Vp > 0.0) || !std::isfinite(Vp) || rounding_only)
        throw std::runtime_error("HE regression: phenotypic variance is not positive after fixed-effect adjustment");
    logger << "Phenotype variance: " << number_text(trait.variance(Vp)) << "\nComputing pairwise similarities...\n";

    std::vector<std::string> warnings;
    Eigen::VectorXd corr = Eigen::VectorXd::Zero(K);
    Eigen::MatrixXd pair_corr = Eigen::MatrixXd::Identity(K, K);
    // One flag per kernel, with the residual's in the last place, index K.
    Eigen::VectorXi flags = Eigen::VectorXi::Zero(K + 1);
    std::vector<int> included;
    logger << "\nKernel diagnostics for HE:\n"
           << right_aligned("Component", 16) << right_aligned("corr(K,I)", 14) << "\n"
           << std::string(30, '-') << "\n";
    for (int k = 0; k < K; ++k) {
        corr[k] = kernel_identity_correlation(kernels[static_cast<std::size_t>(k)]);
        logger << right_aligned(name(k), 16) << right_aligned(fixed4(corr[k]), 14) << "\n";
        // A NaN correlation (a constant kernel) fails the test and stays in.
        if (std::fabs(corr[k]) >= HE_IDENTITY_CORR_THRESHOLD) {
            flags[k] = 1;
            warnings.push_back("Kernel " + name(k) + " is highly correlated with residual I (corr=" +
                               detail::fixed_text(corr[k], 6) +
                               "); excluded from off-diagonal HE and set to boundary.");
        } else {
            included.push_back(k);
        }
    }
    // Covers excluded kernels as well: the matrix goes into the result for all K, whatever the
    // regression used.
    for (int i = 0; i < K; ++i)
        for (int j = i + 1; j < K; ++j)
            pair_corr(i, j) = pair_corr(j, i) =
                centered_frobenius_corr(kernels[static_cast<std::size_t>(i)], kernels[static_cast<std::size_t>(j)]);
    for (const std::string& w : warnings) logger << "⚠️  " << w << "\n";
    logger << "\n";

    const std::int64_t n64 = n;
    // Needs 64 bits: 100000 records already make 4999950000 pairs. With a cap of 100000, 447
    // records (99681 pairs) are used in full and 448 records (100128 pairs) are sampled.
    const std::int64_t total_pairs = n64 * (n64 - 1) / 2;
    const std::int64_t used_pairs = std::min<std::int64_t>(maxPairs, total_pairs);
    logger << "Total possible pairs: " << total_pairs << "\nUsing pairs: " << used_pairs << "\n";

    // Same order as `included`, so column j of the regression is kernel included[j - 1];
    // coefficient 0 is the intercept.
    std::vector<const Eigen::MatrixXd*> used;
    for (int k : included) used.push_back(&kernels[static_cast<std::size_t>(k)]);
    HePairSettings pairs;
    pairs.entry = HeKernelEntry::AboveDiagonal;
    // Dividing each product by Vp turns the coefficients into shares of the variance, which is
    // what the clipping to 0..1 below relies on.
    pairs.product_scale = 1.0 / Vp;
    if (used_pairs < total_pairs) {
        pairs.rule = HePairRule::DrawModuloN;
        pairs.pairs = used_pairs;
        pairs.seed = pair_seed;
    }
    const HeNormalEquations sums = he_normal_equations(used, r, pairs);
    logger << "✓ Collected " << sums.pairs << " pairs\n\nPerforming multiple regression...\n";

    const int m = static_cast<int>(included.size());
    Eigen::VectorXd h2 = Eigen::VectorXd::Zero(K);
    Eigen::VectorXd h2se = Eigen::VectorXd::Zero(K);
    double r2 = 0.0, s2 = 0.0;
    // With no kernel left, r2, s2 and all shares stay 0, so the residual receives the whole of Vp.
    if (m >= 1) {
        const HeFit fit = solve_he_normal_equations(sums, {REGRESSION_RIDGE, false});
        logger << "Regression coefficients:\n  Intercept: " << fixed4(fit.b[0]) << "\n";
        for (int j = 1; j <= m; ++j)
            logger << "  " << right_aligned(name(included[static_cast<std::size_t>(j - 1)]), 12) << ": "
                   << fixed4(fit.b[j]) << "\n";
        r2 = fit.r2;
        s2 = fit.s2;
        for (int j = 1; j <= m; ++j) {
            const int k = included[static_cast<std::size_t>(j - 1)];
            h2se[k] = fit.se[j];
            if (std::isfinite(fit.b[j])) {
                // Finite estimates are clipped to 0..1 one at a time. The standard error stored
                // above belongs to the unclipped coefficient.
                h2[k] = std::min(std::max(fit.b[j], 0.0), 1.0);
            } else {
                // A failed estimate says nothing about the kernel: it is not a heritability of 1.
                flags[k] = 1;
                warnings.push_back("HE coefficient of kernel " + name(k) +
                                   " is not finite; its proportion is set to 0 at the boundary.");
                logger << "⚠️  " << warnings.back() << "\n";
            }
        }
    } else {
        logger << "⚠️  No identifiable kernel remains for off-diagonal HE; all genetic HE components set to boundary\n";
    }
    logger << "\nModel fit:\n  R²: " << r2_text(r2) << "\n  Residual SE: " << fixed4(std::sqrt(s2)) << "\n\n";

    // Clipped shares can still add up to more than 1: 0.7 and 0.6 give 1.3, which becomes 1 and
    // leaves a residual of 0, flagged below. The cap keeps the residual variance from going
    // negative.
    double total = h2.sum();
    if (total >= 1.0) total = 1.0;
    if (total <= 0.0) total = 0.0;
    // Root of the summed squares, so covariances between the coefficients do not enter: 0.03 and
    // 0.04 give 0.05.
    const double total_se = std::sqrt(h2se.squaredNorm());

    MultiComponentREMLResult result;
    result.sigma.resize(K + 1);
    result.sigma_se.resize(K + 1);
    for (int k = 0; k < K; ++k) {
        result.sigma[k] = Vp * h2[k];
        result.sigma_se[k] = Vp * h2se[k];
        if (h2[k] <= KERNEL_BOUNDARY_H2) flags[k] = 1;
    }
    result.sigma[K] = (1.0 - total) * Vp;
    result.sigma_se[K] = Vp * total_se;
    // The two branches meet at Vp = 1e-7, where 1e-5 * Vp is 1e-12. For Vp = 1 the residual is
    // flagged once the total share reaches about 0.99999.
    const double residual_floor = Vp <= 1e-7 ? 1e-12 : 1e-5 * Vp;
    if (result.sigma[K] <= residual_floor) {
        flags[K] = 1;
        warnings.push_back("Residual variance is near the lower boundary in HE output.");
    }
    // A standard error of a variance scales as the variance itself, so both take the same
    // conversion. It comes after the boundary tests, which therefore do not depend on the trait's
    // units.
    for (Eigen::Index i = 0; i <= K; ++i) {
        result.sigma[i] = trait.variance(result.sigma[i]);
        result.sigma_se[i] = trait.variance(result.sigma_se[i]);
    }
    result.h2 = h2;
    result.h2_se = h2se;
    result.total_h2 = total;
    result.total_h2_se = total_se;
    result.e2_se = total_se;  // e2 = 1 - total h2
    result.converged = true;
    result.iterations = 0;
    result.logL = 0.0;
    result.component_names = names;
    result.method = KnownRemlMethod::He;
    result.boundary = (flags.array() != 0).any();
    result.boundary_flags = flags;
    result.kernel_corr_I = corr;
    result.kernel_pair_corr = pair_corr;
    result.warnings = std::move(warnings);
    logger << "✓ HE regression completed\n";
    return result;
}

}  // namespace quennix
