#pragma once
// The checks the dense single-trait methods and their start values make on their
// inputs before they write anything, so that a bad call ends with a clear
// message instead of an index error or an iteration on NaN.
#include <Eigen/Dense>

#include <string>

namespace quennix {

// Throws std::runtime_error, its text prefixed with `who` + ": " when `who` is
// not empty, unless K is n x n for the n entries of y, X has n rows and n
// exceeds the p columns of X (REML needs residual degrees of freedom).
void check_dense_single_trait_dimensions(Eigen::Index k_rows, Eigen::Index k_cols, const Eigen::MatrixXd& X,
                                         const Eigen::VectorXd& y, const std::string& who);

// The dimensions as above, y and X finite, y not constant and not explained
// exactly by X.
void check_dense_single_trait_inputs(Eigen::Index k_rows, Eigen::Index k_cols, const Eigen::MatrixXd& X,
                                     const Eigen::VectorXd& y, const std::string& who);

}  // namespace quennix
