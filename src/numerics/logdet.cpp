/*
 * Computes sample variances and log-determinants straight from contiguous data or from a factor's
 * stored diagonal. Both variance functions end in one two-pass helper; the determinant functions
 * differ in how they treat a pivot that is zero or negative.
 */
#include "numerics/logdet.h"

#include <algorithm>
#include <cmath>

namespace quennix {

namespace {

constexpr double PIVOT_FLOOR = 1e-16;

// A NaN compares false and so passes through unfloored, as it should.
double floored(double v) { return v <= 0.0 ? PIVOT_FLOOR : v; }

double variance_of(const double* data, Eigen::Index n) {
    if (n <= 0) return 0.0;
    double sum = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) sum += data[i];
    const double mean = sum / static_cast<double>(n);
    double ss = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) {
        const double d = data[i] - mean;
        ss += d * d;
    }
    return ss / static_cast<double>(std::max<Eigen::Index>(n - 1, 1));
}

}  // namespace

// A Ref to a const vector has unit inner stride, so data() can be read as a plain array.
double computeVariance_fast(const Eigen::Ref<const Eigen::VectorXd>& y) {
    return variance_of(y.data(), y.size());
}

double computeVariance(const Eigen::Ref<const Eigen::MatrixXd>& m) {
    if (m.size() == 0) return 0.0;
    // An outer stride equal to the row count means the columns lie end to end, without gaps that
    // the flat loop would read as entries.
    if (m.outerStride() == m.rows()) return variance_of(m.data(), m.size());
    const Eigen::MatrixXd packed = m;  // a strided block: pack it once
    return variance_of(packed.data(), packed.size());
}

double logDet_fast(const Eigen::LLT<Eigen::MatrixXd>& llt) {
    const auto diag = llt.matrixLLT().diagonal();
    double s = 0.0;
    for (Eigen::Index i = 0; i < diag.size(); ++i) s += std::log(std::abs(diag[i]));
    // The determinant is the square of the product of L's diagonal: for diag(4, 9), L holds 2 and
    // 3, and 2(log 2 + log 3) = log 36.
    return 2.0 * s;
}

double logdet_from_llt(const Eigen::LLT<Eigen::MatrixXd>& llt) { return logDet_fast(llt); }

double logdet_from_llt_small(const Eigen::LLT<Eigen::MatrixXd>& llt) {
    const auto diag = llt.matrixLLT().diagonal();
    double s = 0.0;
    for (Eigen::Index i = 0; i < diag.size(); ++i) s += std::log(floored(diag[i]));
    return 2.0 * s;
}

double logDet_fast(const Eigen::LDLT<Eigen::MatrixXd>& ldlt) {
    const auto d = ldlt.vectorD();
    double s = 0.0;
    for (Eigen::Index i = 0; i < d.size(); ++i) s += std::log(floored(d[i]));
    // D enters the determinant unsquared, hence no factor 2 here.
    return s;
}

}  // namespace quennix
