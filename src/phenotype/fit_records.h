#pragma once
// The checks every route makes on its records before any variance-component
// fit, so that a phenotype set with nothing to estimate (too few records, a
// constant trait, a trait the fixed effects explain exactly) or a redundant
// fixed effect is refused with one message whichever route was chosen.
#include <Eigen/Dense>

#include <string>
#include <vector>

#include "phenotype/mme_packs.h"

namespace quennix {

// Throws std::runtime_error, its text prefixed with `prefix`, unless there are
// more records than fixed-effect columns (REML needs residual degrees of freedom).
void require_residual_degrees_of_freedom(Eigen::Index n_records, Eigen::Index n_columns, const std::string& prefix);

// Throws std::runtime_error, prefixed with `prefix`, unless y and X (y.size()
// rows) are finite, y is not constant and y is not explained exactly by X.
void require_variance_to_partition(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, const std::string& prefix);

// Everything above and X of full column rank (the redundant columns named by
// `labels`), in this order: degrees of freedom, finite values, a trait that
// varies, a full-rank design, a trait not explained exactly.
void check_records_before_fit(const Eigen::VectorXd& y, const Eigen::MatrixXd& X,
                              const std::vector<std::string>& labels);

// The same checks on a sparse design, which is never made dense: the records
// are reduced a block at a time to the triangular factor of [X y].
void check_records_before_fit(const Eigen::VectorXd& y, const MMEDesign& X, const std::vector<std::string>& labels);

}  // namespace quennix
