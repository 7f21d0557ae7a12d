#pragma once
// A pedigree's A-inverse factored without fill: A^-1 = L D L' with L unit
// lower triangular in an order that takes every animal before its parents.
// Eliminating an animal whose offspring are gone touches its parents alone,
// so L holds at most two entries per column; a general ordering of the same
// matrix (CHOLMOD's AMD) fills to some 2e9 entries at a million animals,
// because the mates' entries vanish only numerically. The factor is recovered
// from the matrix by peeling: an animal whose row has come down to at most two
// neighbours is eliminated and its neighbours updated; an entry that cancels
// to below `drop` of its pivots is dropped.
#include <Eigen/Dense>

#include <cstdint>
#include <vector>

#include "mme/sparse_products.h"

namespace quennix {

// The rows of the factor's order are reached at random (an animal's parents,
// a parent's offspring, an animal's row from the matrix's order): the passes
// over them ask for the row this many places ahead before they need it.
constexpr std::int64_t PEDIGREE_PREFETCH_AHEAD = 12;

// Asks for every cache line of a row of `width` values.
template <typename Scalar>
inline void prefetch_row(const Scalar* row, std::int64_t width) {
    const char* p = reinterpret_cast<const char*>(row);
    const std::int64_t bytes = width * static_cast<std::int64_t>(sizeof(Scalar));
    for (std::int64_t b = 0; b < bytes; b += 64) __builtin_prefetch(p + b);
}

class PedigreeFactor {
public:
    // False, nothing kept, when Ainv (square, both triangles stored) cannot be
    // peeled: a row that never comes down to two neighbours (an H-inverse's
    // genotyped block, say), or a pivot that is not a finite positive number.
    // The default drop passes the rounding of an inverse stored in single
    // precision, whose mates' entries cancel only to some 1e-7.
    bool recover(const SpMat& Ainv, double drop = 1e-6);
    std::int64_t size() const { return static_cast<std::int64_t>(d_.size()); }

    // The solves work on rows in the factor's own order, ancestors first
    // (generation by generation, each in the matrix's order): the position
    // of each animal (row of Ainv).
    const std::vector<std::int32_t>& position_of() const { return position_of_; }
    // Y <- A Y for size() rows of `width` values each (row-major, by
    // position; float or double, summed in double). Each row is summed by
    // one thread in a fixed order, so the result does not depend on the
    // thread count; `parallel` spreads each generation's rows over the threads.
    template <typename Scalar>
    void solve_rows(Scalar* Y, std::int64_t width, bool parallel) const;
    // Y = A X for X of size() rows in the matrix's order.
    void solve(const Eigen::MatrixXd& X, Eigen::MatrixXd& Y) const;
    // log |L D L'|.
    double log_det() const;

private:
    // From the elimination steps (the animal, its neighbours' steps, their
    // entries of L and the pivot of each) to the positions below.
    void order_by_generation(const std::vector<std::int32_t>& animal, std::vector<std::int32_t>& first,
                             std::vector<std::int32_t>& second, const std::vector<double>& l1,
                             const std::vector<double>& l2, const std::vector<double>& d);

    // By position: the animal, its at most two parents' positions (-1 for
    // none; always earlier), their entries of L, and the pivot.
    std::vector<std::int32_t> animal_at_, position_of_, parent1_, parent2_;
    std::vector<double> l1_, l2_, d_;
    // The positions of generation g are [generation_start_[g], generation_start_[g + 1]).
    std::vector<std::int64_t> generation_start_;
    // The animals with offspring, by height (the longest line of descent
    // below them; theirs all come before), and each one's offspring with their
    // entries of L: offspring_[offspring_start_[e] ...] for parents_[e].
    std::vector<std::int32_t> parents_, offspring_;
    std::vector<double> offspring_l_;
    std::vector<std::int64_t> offspring_start_, height_start_;
};

}  // namespace quennix
