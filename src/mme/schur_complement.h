#pragma once
// The Schur complement of a block of the mixed-model coefficient matrix C.
// With H some rows of C (fixed effects) and R the rest, V = (C^-1)_HH has the
// inverse S = C_HH - C_HR C_RR^-1 C_RH: one sparse Cholesky of C_RR and one
// solve per column of H give a block of C^-1 exactly, with no column of C^-1
// solved for. With H every fixed effect, C_RR is the random effects' block,
// whose factor is not filled by the long fixed-effect columns (a herd meets
// thousands of animals) that make the factor of the whole C large and its
// ordering slow.
#include <Eigen/Dense>

#include <cstdint>
#include <limits>
#include <vector>

#include "mme/sparse_products.h"
#include "numerics/sparse_cholesky.h"

namespace quennix {

class SchurComplement {
public:
    // Splits C (square, both triangles stored) at H = positions (distinct
    // rows, any order; row s of S is positions[s]) and analyses C_RR. False
    // when a position is out of range or repeated, or CHOLMOD cannot analyse
    // C_RR (memory); a factor beyond CHOLMOD's indices is analysed with the
    // size it counted, and cannot be factorised. With `give_up_bytes`, a
    // factor that AMD's ordering alone puts beyond it is counted and not
    // analysed further (SparseCholesky::analyse_unless_beyond): factor_bytes()
    // is then AMD's.
    bool analyse(const SpMat& C, const std::vector<int>& positions,
                 double give_up_bytes = std::numeric_limits<double>::infinity());

    // Rows of C_RR.
    int rest() const { return rest_; }
    // The bytes of the values of C_RR's factor and the flops of its
    // factorisation, from the analysis (0 without R).
    double factor_bytes() const;
    double factor_flops() const;

    // Factorises C_RR and drops it; false when it is not positive definite.
    bool factorize();

    // b'Sb by one solve; false when the solve fails or it is not finite.
    bool quadratic_form(const Eigen::VectorXd& b, double& q) const;
    // S (both triangles), by solves with at most `columns` right-hand sides at
    // a time; false when a solve fails or an entry is not finite.
    bool dense(int columns, Eigen::MatrixXd& S) const;

private:
    int rest_ = 0;
    std::int64_t entries_ = 0;
    SpMat C_RH_, C_HH_, R_;
    SparseCholesky factor_;
};

}  // namespace quennix
