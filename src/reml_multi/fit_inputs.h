#pragma once
// The input checks every multi-component REML entry makes before it logs
// anything, with the entry's name leading each message.
#include <Eigen/Dense>

#include <string>
#include <vector>

namespace quennix {

// Throws std::runtime_error "<who>: invalid dimensions" (no records, no
// kernel, no fixed-effect column, or a design whose rows are not the records),
// "<who>: kinship dimension mismatch" (a kernel that is not n x n), and
// refuses a response or kernel holding values that are not finite, a design
// without full column rank, and records that leave no residual degrees of
// freedom. Kernels in single or double precision.
template <typename KernelMatrix>
void validate_multi_reml_inputs(const std::string& who, const std::vector<KernelMatrix>& kernels,
                                const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                const std::vector<std::string>& names);

// The phenotypic variance sum (y - mean)^2 / max(n - 1, 1); throws
// std::runtime_error when it is not positive: there is nothing to partition.
double multi_reml_phenotypic_variance(const std::string& who, const Eigen::VectorXd& y);

}  // namespace quennix
