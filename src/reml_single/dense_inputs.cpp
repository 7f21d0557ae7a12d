#include "reml_single/dense_inputs.h"

#include <stdexcept>

#include "numerics/logdet.h"

namespace quennix {

namespace {

std::string count(Eigen::Index n) { return std::to_string(static_cast<long long>(n)); }

std::string prefix_of(const std::string& who) { return who.empty() ? "" : who + ": "; }

}  // namespace

void check_dense_single_trait_dimensions(Eigen::Index k_rows, Eigen::Index k_cols, const Eigen::MatrixXd& X,
                                         const Eigen::VectorXd& y, const std::string& who) {
    const std::string prefix = prefix_of(who);
    const Eigen::Index n = y.size(), p = X.cols();
    if (k_rows != n || k_cols != n)
        throw std::runtime_error(prefix + "the relationship matrix is " + count(k_rows) + " x " + count(k_cols) +
                                 " but there are " + count(n) + " records");
    if (X.rows() != n)
        throw std::runtime_error(prefix + "the fixed-effect design has " + count(X.rows()) + " rows but there are " +
                                 count(n) + " records");
    if (n <= p)
        throw std::runtime_error(prefix + count(n) + " records and " + count(p) +
                                 " fixed-effect columns leave no residual degrees of freedom; REML needs more "
                                 "records than fixed-effect columns");
}

void check_dense_single_trait_inputs(Eigen::Index k_rows, Eigen::Index k_cols, const Eigen::MatrixXd& X,
                                     const Eigen::VectorXd& y, const std::string& who) {
    check_dense_single_trait_dimensions(k_rows, k_cols, X, y, who);
    const std::string prefix = prefix_of(who);
    const Eigen::Index n = y.size();
    if (!y.allFinite()) throw std::runtime_error(prefix + "the response holds a value that is not a finite number");
    if (!X.allFinite())
        throw std::runtime_error(prefix + "the fixed-effect design holds a value that is not a finite number");
    if (!(computeVariance_fast(y) > 0.0))
        throw std::runtime_error(prefix + "the response has the same value in all " + count(n) +
                                 " records; there is no variance to partition");
    // Residuals left by the fixed effects: none (beyond rounding) leaves REML
    // nothing to estimate but variances shrinking towards zero.
    const Eigen::VectorXd residual = y - X * X.colPivHouseholderQr().solve(y);
    if (!(residual.squaredNorm() > 1e-20 * y.squaredNorm()))
        throw std::runtime_error(prefix + "the fixed effects explain the response exactly; there is no variance "
                                 "left to partition");
}

}  // namespace quennix
