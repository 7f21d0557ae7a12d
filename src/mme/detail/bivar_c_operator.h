#pragma once
// The coefficient matrix C of the two-trait model as a matrix-free product for
// PCG, on a block of vectors at once: one pass over Ainv serves every column
// of the block and both traits (reading Ainv is what a product costs), and
// one pass over the animals their records. A single vector is a block of one
// column, with the same arithmetic. Beside it the block-Jacobi preconditioner:
// each animal's two effects form a 2 x 2 block of C, coupled by the genetic
// and residual covariances, which a scalar diagonal cannot undo.
#include <Eigen/Dense>

#include <cstdint>
#include <memory>
#include <vector>

#include "mme/mme_bivar_model.h"
#include "mme/pedigree_factor.h"
#include "mme/sparse_products.h"

namespace quennix::detail {

class BivarCOperator {
public:
    // Ainv_f: the float32 copy for the Ainv products, or null (double). Ainv,
    // its copy and pack must outlive the operator; cache and ginv are copied.
    // pedigree: Ainv's fill-free factor, or null; it selects the preconditioner.
    BivarCOperator(const SpMat& Ainv, const SpMatF* Ainv_f, const DataPack2& pack, const RInvCache& cache,
                   const Eigen::Matrix2d& ginv, std::shared_ptr<const PedigreeFactor> pedigree = nullptr);

    std::int64_t size() const { return dim_; }
    // out = C in, in being dim x k (column-major, k >= 0).
    void apply(const Eigen::MatrixXd& in, Eigen::MatrixXd& out) const;
    void apply(const Eigen::VectorXd& in, Eigen::VectorXd& out) const;
    // The same, with dots(c) = in.col(c)'out.col(c): the fixed rows' part,
    // then the animals' tile by tile in their order, each tile's while its
    // rows of out are in cache.
    void apply(const Eigen::MatrixXd& in, Eigen::MatrixXd& out, Eigen::VectorXd& dots) const;
    // The diagonal of C.
    const Eigen::VectorXd& diagonal() const { return diag_; }
    // Z = M^-1 R with M = [C_ff C_fa; C_af D]: C with the animals' block
    // diagonal D in place of their block (each animal's 2 x 2 block, the safe
    // Jacobi entries where that block is not positive definite), solved
    // exactly through the dense Schur complement of D. It keeps what couples
    // the fixed effects with the animals that carry their records, which the
    // diagonal alone loses. With more than 4,000 fixed effects, or a Schur
    // complement that is not positive definite, the block diagonal of C alone.
    //
    // With Ainv's pedigree factor, M = L diag(C_ff, G0^-1 (x) Ainv) L' instead,
    // L = [I 0; C_af C_ff^-1 I]: the animals' block by its pedigree part alone,
    // coupled to the fixed effects as in C. C - M = Z'(R^-1 - R^-1 X C_ff^-1
    // X'R^-1)Z is positive semi-definite, so every eigenvalue of M^-1 C is at
    // least 1, and the largest stays near the heritabilities' reach (some 15
    // on a million animals, against some 350 for the block diagonal). M^-1
    // costs two solves with C_ff, two passes over the records and one
    // solve with A through the pedigree (its rows in float where the
    // products with Ainv are).
    void precondition(const Eigen::MatrixXd& R, Eigen::MatrixXd& Z) const;
    // The same, with dots(c) = R.col(c)'Z.col(c), summed as apply's.
    void precondition(const Eigen::MatrixXd& R, Eigen::MatrixXd& Z, Eigen::VectorXd& dots) const;
    // The preconditioner goes through the pedigree factor.
    bool preconditions_through_pedigree() const { return pedigree_ok_; }
    // Which preconditioner this is, for the log.
    const char* preconditioner_name() const {
        return pedigree_ok_ ? "the fixed effects' block with the animals' pedigree relationships (A-inverse factored "
                              "without fill)"
               : schur_ok_ ? "each animal's 2 x 2 block with the fixed effects' Schur complement"
                           : "each animal's 2 x 2 block";
    }

private:
    // tile_dots, when given: per tile of the animals (t0 / BIVAR_OPERATOR_TILE)
    // and column, in'out over the tile's rows of both traits.
    void apply_columns(const double* in, std::int64_t k, double* out, double* tile_dots = nullptr) const;
    // The fixed rows of out (dim x k) = X' Wv, Wv records x k, row-major.
    void fixed_from_records(const double* Wv, std::int64_t k, double* out) const;
    // (z1, z2) = D_a^-1 (r[0], r[1]).
    void apply_block_inverse(const double* r, std::int64_t a, double& z1, double& z2) const;
    // C_ff, and (without the pedigree's preconditioner) the Schur complement of D.
    void build_fixed_blocks();
    template <typename Scalar>
    void precondition_through_pedigree(const Eigen::MatrixXd& R, Eigen::MatrixXd& Z, double* tile_dots) const;
    void precondition(const Eigen::MatrixXd& R, Eigen::MatrixXd& Z, double* tile_dots) const;

    const SpMat& Ainv_;
    std::shared_ptr<SpMat> compressed_;  // of an uncompressed Ainv when the products run in double
    const SpMatF* Ainv_f_;
    const DataPack2& pack_;
    RInvCache cache_;
    Eigen::Matrix2d ginv_;
    std::int64_t p_ = 0, N_ = 0, dim_ = 0;
    MMEDesign Xt_;  // X transposed, row-major: one row per fixed effect, records ascending
    // Xt_'s entries cut into runs of at most a fixed length, each within one
    // fixed effect: run r covers entries [run_start_[r], run_start_[r + 1]),
    // and the runs of effect f are [first_run_[f], first_run_[f + 1]). An
    // intercept or a large herd holds a good share of all records: one thread
    // per effect would leave the others waiting on it.
    std::vector<std::int64_t> run_start_, first_run_;
    Eigen::VectorXd diag_;
    Eigen::VectorXd safe_diag_;
    AnimalPairBlockInverse blocks_;  // each animal's 2 x 2 block of D, inverted
    Eigen::LLT<Eigen::MatrixXd> schur_;
    bool schur_ok_ = false;
    std::shared_ptr<const PedigreeFactor> pedigree_;
    Eigen::LLT<Eigen::MatrixXd> fixed_;  // C_ff
    Eigen::Matrix2d g0_ = Eigen::Matrix2d::Zero();
    bool pedigree_ok_ = false;
};

}  // namespace quennix::detail
