#pragma once
// Whether a fixed-effect design has full column rank, checked before a model is
// fitted, so a redundant covariate or factor level is named to the user instead
// of failing deep inside a likelihood evaluation.
#include <Eigen/Dense>

#include <string>
#include <vector>

namespace quennix {

// 0-based indices of the columns that are (numerically) linear combinations of
// the columns before them: a column whose part orthogonal to the earlier
// independent columns is at most `relative_tolerance` times its own norm (an
// all-zero column always). Empty for a full-rank design.
std::vector<int> dependent_design_columns(const Eigen::MatrixXd& X, double relative_tolerance = 1e-8);

// Throws std::runtime_error naming the dependent columns (by `labels`, or
// "column <j>" counted from 1 where there is no label) when X is not of full
// column rank, and when it holds a value that is not finite.
void require_full_column_rank(const Eigen::MatrixXd& X, const std::vector<std::string>& labels);

}  // namespace quennix
