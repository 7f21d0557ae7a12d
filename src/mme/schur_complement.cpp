/*
 * Forms S = C_HH - C_RH' C_RR^-1 C_RH, where H are the chosen positions of a symmetric matrix C
 * and R the remaining ones. analyse splits C and sizes the factor of C_RR, factorize computes it,
 * and only then can quadratic_form and dense use it. When H covers all of C, no factor exists and
 * S is C_HH itself.
 */
#include "mme/schur_complement.h"

#include <algorithm>
#include <cmath>

namespace quennix {

// False for a matrix that is not square, a position out of range or one given twice.
bool SchurComplement::analyse(const SpMat& C, const std::vector<int>& positions, double give_up_bytes) {
    const int m = static_cast<int>(C.rows());
    const int k = static_cast<int>(positions.size());
    if (C.cols() != m) return false;
    // where[i] >= 0: row i of C_RR; -1 - s: coefficient s of H.
    std::vector<int> where(static_cast<std::size_t>(m), 0);
    // With m = 5 and positions 3, 1: where[3] = -1, where[1] = -2, and rows 0, 2, 4 become 0, 1, 2
    // of R.
    for (int s = 0; s < k; ++s) {
        const int at = positions[static_cast<std::size_t>(s)];
        if (at < 0 || at >= m || where[static_cast<std::size_t>(at)] != 0) return false;
        where[static_cast<std::size_t>(at)] = -1 - s;
    }
    rest_ = 0;
    for (int& w : where)
        if (w == 0) w = rest_++;
    std::vector<Eigen::Triplet<double>> hh;
    C_RH_.resize(rest_, k);
    std::int64_t rh = 0;
    for (int s = 0; s < k; ++s)
        for (SpMat::InnerIterator it(C, positions[static_cast<std::size_t>(s)]); it; ++it)
            rh += where[static_cast<std::size_t>(it.row())] >= 0;
    C_RH_.reserve(rh);
    // insertBack needs ascending rows, which holds as R keeps C's order; H follows the caller's
    // order, hence the triplets.
    for (int s = 0; s < k; ++s) {
        C_RH_.startVec(s);
        for (SpMat::InnerIterator it(C, positions[static_cast<std::size_t>(s)]); it; ++it) {
            const int at = where[static_cast<std::size_t>(it.row())];
            if (at >= 0)
                C_RH_.insertBack(at, s) = it.value();
            else
                hh.emplace_back(-1 - at, s, it.value());
        }
    }
    C_RH_.finalize();
    C_HH_.resize(k, k);
    C_HH_.setFromTriplets(hh.begin(), hh.end());
    if (rest_ == 0) return true;
    R_.resize(rest_, rest_);
    std::int64_t stored = 0;
    for (int j = 0; j < m; ++j)
        if (where[static_cast<std::size_t>(j)] >= 0)
            for (SpMat::InnerIterator it(C, j); it; ++it) stored += where[static_cast<std::size_t>(it.row())] >= 0;
    R_.reserve(stored);
    for (int j = 0; j < m; ++j) {
        const int col = where[static_cast<std::size_t>(j)];
        if (col < 0) continue;
        R_.startVec(col);
        for (SpMat::InnerIterator it(C, j); it; ++it) {
            const int row = where[static_cast<std::size_t>(it.row())];
            if (row >= 0) R_.insertBack(row, col) = it.value();
        }
    }
    R_.finalize();
    // The budget is passed on as a number of 8-byte values: 8e9 bytes allow 1e9 entries.
    entries_ = std::isfinite(give_up_bytes) ? factor_.analyse_unless_beyond(R_, give_up_bytes / 8.0)
                                            : factor_.analyse(R_);
    // Beyond CHOLMOD's indices the analysis still counted the entries: the
    // caller's budget refuses that size.
    if (entries_ < 0 && factor_.too_large()) entries_ = static_cast<std::int64_t>(factor_.analysed_entries());
    return entries_ >= 0;
}

double SchurComplement::factor_bytes() const { return rest_ == 0 ? 0.0 : 8.0 * static_cast<double>(entries_); }
double SchurComplement::factor_flops() const { return rest_ == 0 ? 0.0 : factor_.analysed_flops(); }

bool SchurComplement::factorize() {
    if (rest_ == 0) return true;
    const bool ok = factor_.factorize(R_);
    // R_ is freed even on failure, so a second factorize needs a new analyse.
    R_ = SpMat();
    return ok;
}

// b'Sb from one solve: with v = C_RH b it is b'C_HH b - v'C_RR^-1 v, so S is never formed.
bool SchurComplement::quadratic_form(const Eigen::VectorXd& b, double& q) const {
    q = b.dot(C_HH_ * b);
    if (rest_ > 0) {
        const Eigen::VectorXd v = C_RH_ * b;
        Eigen::VectorXd x;
        if (!factor_.solve(v, x)) return false;
        q -= v.dot(x);
    }
    return std::isfinite(q);
}

bool SchurComplement::dense(int columns, Eigen::MatrixXd& S) const {
    S = Eigen::MatrixXd(C_HH_);
    const int k = static_cast<int>(S.cols());
    Eigen::MatrixXd B, Y;
    columns = std::max(1, columns);
    // Solving in blocks bounds the size of B and Y: 10 columns taken 4 at a time give blocks of 4,
    // 4 and 2.
    for (int j0 = 0; rest_ > 0 && j0 < k; j0 += columns) {
        const int w = std::min(columns, k - j0);
        B = Eigen::MatrixXd(C_RH_.middleCols(j0, w));
        if (!factor_.solve(B, Y)) return false;
        S.middleCols(j0, w).noalias() -= C_RH_.transpose() * Y;
    }
    // Each block's rounding differs: the lower triangle serves for both.
    S.triangularView<Eigen::StrictlyUpper>() = S.transpose();
    return S.allFinite();
}

}  // namespace quennix
