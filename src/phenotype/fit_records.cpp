#include "phenotype/fit_records.h"

#include <stdexcept>

#include "phenotype/design_rank.h"

namespace quennix {

namespace {

std::string record_count_text(Eigen::Index n) { return std::to_string(static_cast<long long>(n)); }

// Finite values and a trait that varies: the cheap part of the checks.
void require_finite_varying_response(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, const std::string& prefix) {
    if (!y.allFinite()) throw std::runtime_error(prefix + "the response holds a value that is not a finite number");
    if (!X.allFinite())
        throw std::runtime_error(prefix + "the fixed-effect design holds a value that is not a finite number");
    // Compared value by value: a variance of values near the largest double overflows.
    if (y.size() > 0 && (y.array() == y(0)).all())
        throw std::runtime_error(prefix + "the response has the same value in all " + record_count_text(y.size()) +
                                 " records; there is no variance to partition");
}

void require_response_not_explained(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, const std::string& prefix) {
    // Residuals left by the fixed effects: none (beyond rounding) leaves REML
    // nothing to estimate but variances shrinking towards zero.
    // The trait is scaled to its largest magnitude first, so traits near the
    // largest double are judged as any other.
    const double largest = y.cwiseAbs().maxCoeff();
    const Eigen::VectorXd y_scaled = largest > 0.0 ? Eigen::VectorXd(y / largest) : y;
    const Eigen::VectorXd residual = y_scaled - X * X.colPivHouseholderQr().solve(y_scaled);
    if (!(residual.norm() > 1e-10 * y_scaled.norm()))
        throw std::runtime_error(prefix + "the fixed effects explain the response exactly; there is no variance "
                                 "left to partition");
}

}  // namespace

void require_residual_degrees_of_freedom(Eigen::Index n_records, Eigen::Index n_columns, const std::string& prefix) {
    if (n_records <= n_columns)
        throw std::runtime_error(prefix + record_count_text(n_records) + " records and " +
                                 record_count_text(n_columns) +
                                 " fixed-effect columns leave no residual degrees of freedom; REML needs more "
                                 "records than fixed-effect columns");
}

void require_variance_to_partition(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, const std::string& prefix) {
    require_finite_varying_response(X, y, prefix);
    require_response_not_explained(X, y, prefix);
}

void check_records_before_fit(const Eigen::VectorXd& y, const Eigen::MatrixXd& X,
                              const std::vector<std::string>& labels) {
    require_residual_degrees_of_freedom(y.size(), X.cols(), "");
    require_finite_varying_response(X, y, "");
    require_full_column_rank(X, labels);
    require_response_not_explained(X, y, "");
}

}  // namespace quennix
