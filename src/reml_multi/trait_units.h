#pragma once
// The units every multi-component REML fit works in: the trait as its
// least-squares residual after the fixed effects over its spread
// (numerics/trait_scale.h), and each kernel over its mean diagonal (the
// kernels are not touched: the driver's parameter of a kernel is its variance
// times that mean). Variances then sit near 1 whatever the user's units, so the
// floors, trust regions and tolerances of the fit mean the same for milk in
// kilograms and in tonnes; the result is converted back before anyone sees it.
#include <Eigen/Dense>

#include <vector>

#include "numerics/trait_scale.h"
#include "reml_multi/multi_reml_records.h"

namespace quennix {

struct MultiREMLUnits {
    TraitScale trait;
    // K entries: the optimizer's parameter of kernel k is sigma_k *
    // kernel_scale[k], that of the residual is sigma_e. Empty: all 1.
    Eigen::VectorXd kernel_scale;

    // Components of the standardised trait (kernels as given) in the trait's
    // units; entries equal to MULTI_REML_NA_SE stay so.
    Eigen::VectorXd variances(const Eigen::VectorXd& sigma) const;
    double logL(double l) const { return trait.logL(l); }
};

// The trait standardised on the full-rank design X, and the kernels' scales.
template <typename KernelMatrix>
MultiREMLUnits multi_reml_units(const std::vector<KernelMatrix>& kernels, const Eigen::MatrixXd& X,
                                const Eigen::VectorXd& y);

// The mean diagonal of a kernel; 1 when it is not positive and finite. The
// exact mean, not a power of two near it: it only multiplies parameters, so a
// kernel given times c gives the driver the same numbers to rounding.
template <typename KernelMatrix>
double kernel_mean_diagonal_scale(const KernelMatrix& kernel);

// Variances, their SEs, the log-likelihood and the iteration trace of a fit to
// the standardised trait in the trait's units (shares are unchanged).
void convert_multi_reml_result_to_trait_units(MultiComponentREMLResult& result, const MultiREMLUnits& units);

}  // namespace quennix
