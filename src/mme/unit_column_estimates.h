#pragma once
// Entries of the leading block of C^-1 from approximate unit-column solves, to
// second order in their residuals. For solutions x_i, x_j of C x = e_i, e_j
// with residuals r = e - C x,
//     e_i'C^-1 e_j = e_i'x_j + x_i'r_j + r_i'C^-1 r_j,
// so e_i'x_j + x_i'r_j errs by r_i'C^-1 r_j alone: at most the product of the
// two solves' relative errors in C's norm, times sqrt(V_ii V_jj), where e_i'x_j
// alone errs by the first power of one of them. The entry between an earlier
// column i and a later column j (or j itself) takes x_i and r_j, so each entry
// is formed once and the block is symmetric.
#include <Eigen/Dense>

#include <vector>

namespace quennix {

class UnitColumnEstimates {
public:
    // For the leading `count` unit columns of a C of order n. With `across`,
    // the entries between columns of different blocks too: the solutions of
    // the blocks taken are kept in float32 (4 n count bytes; they enter a term
    // of first order, so their rounding counts at second order); without it,
    // the entries within each block only, nothing kept.
    // `from` (with `across`, optional): for each column j the first column
    // whose entry with j is wanted; the entries of j with columns before it
    // are left out (V holds e_i'x_j there), and the work with them.
    UnitColumnEstimates(Eigen::Index n, Eigen::Index count, bool across, std::vector<Eigen::Index> from = {});
    static double kept_bytes(Eigen::Index n, Eigen::Index count);

    // The block of columns j0 .. j0 + w - 1, the blocks taken in order from
    // column 0: X their solutions and R their residuals (n x w each). V
    // receives the entries between these columns and columns
    // first .. j0 + w - 1, V(i - first, c) for column j0 + c, where first is 0
    // with `across` and j0 without. False, V untouched, for a block out of
    // order, of another order than n, or beyond `count`.
    bool take(Eigen::Index j0, const Eigen::MatrixXd& X, const Eigen::MatrixXd& R, Eigen::MatrixXd& V);

private:
    Eigen::Index n_, count_, taken_ = 0;
    bool across_;
    std::vector<Eigen::Index> from_;
    Eigen::MatrixXf kept_;  // with `across`, count x n: the solutions row by row
    std::vector<double> partial_;
};

}  // namespace quennix
