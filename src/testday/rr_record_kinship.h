#pragma once
// The kinship of the animals of two records, Kr(i, j) = K(row_i, row_j), as
// the exact test-day engine reads it: either an n x n matrix formed beforehand
// or K itself read through the records' kinship rows, so that a run on many
// records holds no n x n matrix for it. Both forms give the same entries.
#include <Eigen/Dense>

#include <cstdint>
#include <vector>

namespace quennix {

class RRRecordKinship {
public:
    // The formed n x n matrix (the exact route's Kr).
    RRRecordKinship(const Eigen::MatrixXd& Kr);  // NOLINT(google-explicit-constructor): Kr is the common form
    // K (square) read through `rows`, one kinship row per record; throws
    // std::invalid_argument when a row lies outside K.
    RRRecordKinship(const Eigen::MatrixXd& K, const std::vector<std::int64_t>& rows);

    Eigen::Index size() const { return n_; }
    double operator()(Eigen::Index i, Eigen::Index j) const {
        return formed_ ? (*K_)(i, j) : (*K_)((*rows_)[static_cast<std::size_t>(i)], (*rows_)[static_cast<std::size_t>(j)]);
    }
    // v(i - first) *= Kr(i, j) for i = first .. n - 1.
    void scale_column_tail(Eigen::Index j, Eigen::Index first, Eigen::Ref<Eigen::VectorXd> v) const;
    // out = columns j0 .. j0 + width - 1 of Kr (n x width).
    void columns(Eigen::Index j0, Eigen::Index width, Eigen::Ref<Eigen::MatrixXd> out) const;
    // out = Kr B; read through the rows, B's rows are summed by kinship row
    // first, so the product costs one N x N times N x k product.
    void multiply(const Eigen::MatrixXd& B, Eigen::MatrixXd& out) const;

private:
    const Eigen::MatrixXd* K_;
    const std::vector<std::int64_t>* rows_ = nullptr;
    Eigen::Index n_ = 0;
    bool formed_ = true;
};

}  // namespace quennix
