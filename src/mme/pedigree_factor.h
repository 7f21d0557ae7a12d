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

class PedigreeFactor {
public:
    // False, nothing kept, when Ainv (square, both triangles stored) cannot be
    // peeled: a row that never comes down to two neighbours (an H-inverse's
    // genotyped block, say), or a pivot that is not a finite positive number.
    bool recover(const SpMat& Ainv, double drop = 1e-9);
    std::int64_t size() const { return static_cast<std::int64_t>(d_.size()); }
    // Y = (L D L')^-1 X for X of size() rows, each column on one thread (the
    // same arithmetic on any thread count).
    void solve(const Eigen::MatrixXd& X, Eigen::MatrixXd& Y) const;
    // log |L D L'|.
    double log_det() const;

private:
    // By elimination step: the animal, the steps of its at most two
    // neighbours then (later steps; -1 for none), their entries of L, and the
    // pivot. The solves run in step order, so that only the neighbours are
    // reached at random.
    std::vector<std::int32_t> animal_, first_, second_;
    std::vector<double> l1_, l2_, d_;
};

}  // namespace quennix
