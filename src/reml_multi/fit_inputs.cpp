/*
 * Refuses unusable input before a multi-component REML fit starts, by throwing with the caller's
 * name in the message. The checks go from cheap to costly: sizes first, then finite values, then
 * the rank of the design. A separate function computes the variance of the response and refuses
 * one that is not positive.
 */
#include "reml_multi/fit_inputs.h"

#include <stdexcept>

#include "numerics/logdet.h"
#include "phenotype/design_rank.h"
#include "reml_multi/multi_reml_records.h"

namespace quennix {

template <typename KernelMatrix>
void validate_multi_reml_inputs(const std::string& who, const std::vector<KernelMatrix>& kernels,
                                const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                const std::vector<std::string>& names) {
    const Eigen::Index n = y.size();
    if (n <= 0 || kernels.empty() || X.cols() <= 0 || X.rows() != n)
        throw std::runtime_error(who + ": invalid dimensions");
    // Each kernel must match the response in both dimensions, as later code indexes them all by
    // the same n.
    for (const auto& Kk : kernels)
        if (Kk.rows() != n || Kk.cols() != n) throw std::runtime_error(who + ": kinship dimension mismatch");
    if (!y.allFinite()) throw std::runtime_error(who + ": the response holds values that are not finite");
    for (std::size_t k = 0; k < kernels.size(); ++k)
        if (!kernels[k].allFinite())
            throw std::runtime_error(who + ": kernel " + multi_reml_component_name(names, static_cast<int>(k)) +
                                     " holds values that are not finite");
    require_full_column_rank(X, {});
    // Equality is refused too: 5 records with 5 columns leave 5 - 5 = 0 degrees of freedom, while
    // 6 records pass with one.
    if (n <= X.cols())
        throw std::runtime_error(who + ": " + std::to_string(n) + " records leave no residual degrees of freedom for " +
                                 std::to_string(X.cols()) + " fixed-effect columns");
}

double multi_reml_phenotypic_variance(const std::string& who, const Eigen::VectorXd& y) {
    const double Vp = computeVariance_fast(y);
    // Written as a negation so that a NaN variance is refused as well.
    if (!(Vp > 0.0)) throw std::runtime_error(who + ": the response has no variance; there is nothing to partition");
    return Vp;
}

// The template body lives in this source file, so a kernel type without an instantiation here
// would fail to link.
template void validate_multi_reml_inputs<Eigen::MatrixXf>(const std::string&, const std::vector<Eigen::MatrixXf>&,
                                                          const Eigen::MatrixXd&, const Eigen::VectorXd&,
                                                          const std::vector<std::string>&);
template void validate_multi_reml_inputs<Eigen::MatrixXd>(const std::string&, const std::vector<Eigen::MatrixXd>&,
                                                          const Eigen::MatrixXd&, const Eigen::VectorXd&,
                                                          const std::vector<std::string>&);

}  // namespace quennix
