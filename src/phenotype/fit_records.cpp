#include "phenotype/fit_records.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "phenotype/design_rank.h"

namespace quennix {

namespace {

std::string record_count_text(Eigen::Index n) { return std::to_string(static_cast<long long>(n)); }

void require_finite_response(const Eigen::VectorXd& y, bool design_finite, const std::string& prefix) {
    if (!y.allFinite()) throw std::runtime_error(prefix + "the response holds a value that is not a finite number");
    if (!design_finite)
        throw std::runtime_error(prefix + "the fixed-effect design holds a value that is not a finite number");
}

void require_varying_response(const Eigen::VectorXd& y, const std::string& prefix) {
    // Compared value by value: a variance of values near the largest double overflows.
    if (y.size() > 0 && (y.array() == y(0)).all())
        throw std::runtime_error(prefix + "the response has the same value in all " + record_count_text(y.size()) +
                                 " records; there is no variance to partition");
}

// The trait scaled to its largest magnitude, so traits near the largest double
// are judged as any other.
Eigen::VectorXd scaled_response(const Eigen::VectorXd& y) {
    const double largest = y.size() > 0 ? y.cwiseAbs().maxCoeff() : 0.0;
    return largest > 0.0 ? Eigen::VectorXd(y / largest) : y;
}

// The upper triangle of the QR factor of [X y] (at most p + 1 rows): its columns
// have the inner products of the columns of [X y], so the rank and the residual
// of y are read from it as from the records themselves.
Eigen::MatrixXd upper_factor(Eigen::MatrixXd stacked) {
    const Eigen::Index rows = std::min(stacked.rows(), stacked.cols());
    const Eigen::HouseholderQR<Eigen::MatrixXd> qr(stacked);
    return qr.matrixQR().topRows(rows).triangularView<Eigen::Upper>();
}

void require_response_not_explained(const Eigen::MatrixXd& factor, const std::string& prefix) {
    // Residuals left by the fixed effects: none (beyond rounding) leaves REML
    // nothing to estimate but variances shrinking towards zero.
    const Eigen::Index p = factor.cols() - 1;
    const Eigen::MatrixXd R = factor.leftCols(p);
    const Eigen::VectorXd r_y = factor.col(p);
    const Eigen::VectorXd residual = r_y - R * R.colPivHouseholderQr().solve(r_y);
    if (!(residual.norm() > 1e-10 * r_y.norm()))
        throw std::runtime_error(prefix + "the fixed effects explain the response exactly; there is no variance "
                                 "left to partition");
}

// The checks after the degrees of freedom and the finite values, on the factor of [X y].
void check_factor(const Eigen::VectorXd& y, const Eigen::MatrixXd& factor, const std::vector<std::string>& labels) {
    require_varying_response(y, "");
    require_full_column_rank(factor.leftCols(factor.cols() - 1), labels);
    require_response_not_explained(factor, "");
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
    require_finite_response(y, X.allFinite(), prefix);
    require_varying_response(y, prefix);
    Eigen::MatrixXd stacked(X.rows(), X.cols() + 1);
    stacked << X, scaled_response(y);
    require_response_not_explained(upper_factor(std::move(stacked)), prefix);
}

void check_records_before_fit(const Eigen::VectorXd& y, const Eigen::MatrixXd& X,
                              const std::vector<std::string>& labels) {
    require_residual_degrees_of_freedom(y.size(), X.cols(), "");
    require_finite_response(y, X.allFinite(), "");
    Eigen::MatrixXd stacked(X.rows(), X.cols() + 1);
    stacked << X, scaled_response(y);
    check_factor(y, upper_factor(std::move(stacked)), labels);
}

void check_records_before_fit(const Eigen::VectorXd& y, const MMEDesign& X, const std::vector<std::string>& labels) {
    require_residual_degrees_of_freedom(y.size(), X.cols(), "");
    bool design_finite = true;
    for (Eigen::Index k = 0; k < X.nonZeros(); ++k) design_finite = design_finite && std::isfinite(X.valuePtr()[k]);
    require_finite_response(y, design_finite, "");
    // The factor is built a block of records at a time, so the design is never
    // held densely whatever the number of records.
    constexpr Eigen::Index BLOCK = 4096;
    const Eigen::Index n = X.rows(), p = X.cols();
    const Eigen::VectorXd y_scaled = scaled_response(y);
    Eigen::MatrixXd factor(0, p + 1);
    for (Eigen::Index first = 0; first < n; first += BLOCK) {
        const Eigen::Index rows = std::min(BLOCK, n - first);
        Eigen::MatrixXd stacked = Eigen::MatrixXd::Zero(factor.rows() + rows, p + 1);
        stacked.topRows(factor.rows()) = factor;
        for (Eigen::Index r = 0; r < rows; ++r) {
            for (MMEDesign::InnerIterator it(X, first + r); it; ++it) stacked(factor.rows() + r, it.col()) = it.value();
            stacked(factor.rows() + r, p) = y_scaled(first + r);
        }
        factor = upper_factor(std::move(stacked));
    }
    check_factor(y, factor, labels);
}

}  // namespace quennix
