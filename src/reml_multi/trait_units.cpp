/*
 * Prepares the scales of a multi-component fit and later takes its results back to the trait's
 * units. The trait is standardised and each kernel contributes only a number, its mean diagonal;
 * the conversion back uses the trait's scale alone, so kernel scales must already be divided out
 * of sigma.
 */
#include "reml_multi/trait_units.h"

#include <cmath>

namespace quennix {

Eigen::VectorXd MultiREMLUnits::variances(const Eigen::VectorXd& sigma) const {
    Eigen::VectorXd out = sigma;
    for (Eigen::Index i = 0; i < out.size(); ++i)
        if (out[i] != MULTI_REML_NA_SE) out[i] = trait.variance(out[i]);
    return out;
}

template <typename KernelMatrix>
double kernel_mean_diagonal_scale(const KernelMatrix& kernel) {
    const Eigen::Index n = std::min(kernel.rows(), kernel.cols());
    if (n == 0) return 1.0;
    // Single-precision entries are widened before summing, so a long diagonal does not accumulate
    // float rounding.
    const double mean = kernel.diagonal().template cast<double>().sum() / static_cast<double>(n);
    // Written negated so that a NaN mean also falls back to 1.
    if (!(mean > 0.0) || !std::isfinite(mean)) return 1.0;
    return mean;
}

template <typename KernelMatrix>
MultiREMLUnits multi_reml_units(const std::vector<KernelMatrix>& kernels, const Eigen::MatrixXd& X,
                                const Eigen::VectorXd& y) {
    MultiREMLUnits units;
    units.trait = standardise_trait(X, y);
    units.kernel_scale.resize(static_cast<Eigen::Index>(kernels.size()));
    for (std::size_t k = 0; k < kernels.size(); ++k)
        units.kernel_scale[static_cast<Eigen::Index>(k)] = kernel_mean_diagonal_scale(kernels[k]);
    return units;
}

// Overwrites the result in place, so call it once: a second call would convert converted values
// again.
void convert_multi_reml_result_to_trait_units(MultiComponentREMLResult& result, const MultiREMLUnits& units) {
    result.sigma = units.variances(result.sigma);
    // A standard error scales by the same factor as its variance.
    result.sigma_se = units.variances(result.sigma_se);
    result.logL = units.logL(result.logL);
    for (auto& rec : result.trace) {
        rec.sigma = units.variances(rec.sigma);
        rec.logL = units.logL(rec.logL);
    }
}

// The template bodies live here, so another kernel type needs its own instantiations to link.
template double kernel_mean_diagonal_scale<Eigen::MatrixXd>(const Eigen::MatrixXd&);
template double kernel_mean_diagonal_scale<Eigen::MatrixXf>(const Eigen::MatrixXf&);
template MultiREMLUnits multi_reml_units<Eigen::MatrixXd>(const std::vector<Eigen::MatrixXd>&, const Eigen::MatrixXd&,
                                                          const Eigen::VectorXd&);
template MultiREMLUnits multi_reml_units<Eigen::MatrixXf>(const std::vector<Eigen::MatrixXf>&, const Eigen::MatrixXd&,
                                                          const Eigen::VectorXd&);

}  // namespace quennix
