/*
 * Checks the sizes of K, X and y against each other and, in the fuller of its two entry points,
 * the values of X and y as well; K arrives only as two sizes, so its entries are not examined.
 */
#include "reml_single/dense_inputs.h"

#include <stdexcept>

#include "phenotype/fit_records.h"

namespace quennix {

namespace {

std::string count(Eigen::Index n) { return std::to_string(static_cast<long long>(n)); }

std::string prefix_of(const std::string& who) { return who.empty() ? "" : who + ": "; }

}  // namespace

void check_dense_single_trait_dimensions(Eigen::Index k_rows, Eigen::Index k_cols, const Eigen::MatrixXd& X,
                                         const Eigen::VectorXd& y, const std::string& who) {
    const std::string prefix = prefix_of(who);
    const Eigen::Index n = y.size();
    // y sets the record count: with 480 records a 500 x 500 K is refused, and so is a K that is
    // not square.
    if (k_rows != n || k_cols != n)
        throw std::runtime_error(prefix + "the relationship matrix is " + count(k_rows) + " x " + count(k_cols) +
                                 " but there are " + count(n) + " records");
    if (X.rows() != n)
        throw std::runtime_error(prefix + "the fixed-effect design has " + count(X.rows()) + " rows but there are " +
                                 count(n) + " records");
    require_residual_degrees_of_freedom(n, X.cols(), prefix);
}

void check_dense_single_trait_inputs(Eigen::Index k_rows, Eigen::Index k_cols, const Eigen::MatrixXd& X,
                                     const Eigen::VectorXd& y, const std::string& who) {
    // Sizes come first and throw on a mismatch, so the value check gets an X with one row per
    // entry of y.
    check_dense_single_trait_dimensions(k_rows, k_cols, X, y, who);
    require_variance_to_partition(X, y, prefix_of(who));
}

}  // namespace quennix
