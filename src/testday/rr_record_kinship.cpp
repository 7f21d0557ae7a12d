/*
 * Gives one view of the records' kinship over two storages, chosen by formed_: entries are read
 * directly from a formed matrix, or looked up in K through the records' rows. Only pointers are
 * kept, so the matrix and the row list must outlive the object.
 */
#include "testday/rr_record_kinship.h"

#include <stdexcept>

#include "numerics/kernel_products.h"

namespace quennix {

RRRecordKinship::RRRecordKinship(const Eigen::MatrixXd& Kr) : K_(&Kr), n_(Kr.rows()) {}

RRRecordKinship::RRRecordKinship(const Eigen::MatrixXd& K, const std::vector<std::int64_t>& rows)
    : K_(&K), rows_(&rows), n_(static_cast<Eigen::Index>(rows.size())), formed_(false) {
    for (const std::int64_t row : rows)
        if (row < 0 || row >= K.rows() || K.rows() != K.cols())
            throw std::invalid_argument("RRRecordKinship: record outside the kinship matrix");
}

// The tail's length comes from v.size(), so the caller must pass a v that ends at record n - 1 or
// earlier.
void RRRecordKinship::scale_column_tail(Eigen::Index j, Eigen::Index first, Eigen::Ref<Eigen::VectorXd> v) const {
    if (formed_) {
        v.array() *= K_->col(j).segment(first, v.size()).array();
        return;
    }
    const auto kj = K_->col((*rows_)[static_cast<std::size_t>(j)]);
    for (Eigen::Index i = 0; i < v.size(); ++i) v[i] *= kj[(*rows_)[static_cast<std::size_t>(first + i)]];
}

void RRRecordKinship::columns(Eigen::Index j0, Eigen::Index width, Eigen::Ref<Eigen::MatrixXd> out) const {
    if (formed_) {
        out = K_->middleCols(j0, width);
        return;
    }
    for (Eigen::Index c = 0; c < width; ++c) {
        const auto kj = K_->col((*rows_)[static_cast<std::size_t>(j0 + c)]);
        for (Eigen::Index i = 0; i < n_; ++i) out(i, c) = kj[(*rows_)[static_cast<std::size_t>(i)]];
    }
}

void RRRecordKinship::multiply(const Eigen::MatrixXd& B, Eigen::MatrixXd& out) const {
    if (formed_) {
        dense_kernel_matmat(*K_, B, out);
        return;
    }
    // With rows {2, 0, 2}, sums.row(2) is B.row(0) + B.row(2), and the last loop copies KS.row(2)
    // to out rows 0 and 2.
    Eigen::MatrixXd sums = Eigen::MatrixXd::Zero(K_->rows(), B.cols());
    for (Eigen::Index i = 0; i < n_; ++i) sums.row((*rows_)[static_cast<std::size_t>(i)]) += B.row(i);
    Eigen::MatrixXd KS;
    dense_kernel_matmat(*K_, sums, KS);
    out.resize(n_, B.cols());
    for (Eigen::Index i = 0; i < n_; ++i) out.row(i) = KS.row((*rows_)[static_cast<std::size_t>(i)]);
}

}  // namespace quennix
