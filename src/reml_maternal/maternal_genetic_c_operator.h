#pragma once
// The coefficient matrix of the sparse correlated maternal-genetic model,
//   C = W'W/se2 + G0^-1 (x) Ainv,  W = [X Zd Zm],
// as a matrix-free product for PCG on a block of vectors at once: one pass
// over the records and one over Ainv (the direct and maternal halves of every
// column as one row-major block) serve the whole block. A single vector is a
// block of one column with the same arithmetic. The work arrays are each
// thread's, kept from product to product: a system of a million animals would
// otherwise allocate, and fault in, a few hundred MiB per product. Beside it
// the preconditioner that keeps what couples the fixed effects with the
// animals carrying their records, and each animal's direct with its maternal
// effect, which the diagonal alone loses.
#include <Eigen/Cholesky>
#include <Eigen/Dense>

#include <cstdint>
#include <memory>
#include <vector>

#include "mme/mme_repeat_model.h"
#include "mme/sparse_products.h"

namespace quennix {

class MaternalGeneticCOperator {
public:
    // Ainv_f: the float32 copy for the Ainv products, or null (double). Ainv,
    // its copy and pack must outlive the operator. G0^-1 = [[gaa, gam], [gam, gmm]].
    MaternalGeneticCOperator(const SpMat& Ainv, const SpMatF* Ainv_f, const DataPackRepeat1& pack, double inv_se2,
                             double gaa, double gam, double gmm);

    std::int64_t size() const { return dim_; }
    // out = C in, in being dim x k (column-major); NaN when in has not dim rows.
    void apply(const Eigen::MatrixXd& in, Eigen::MatrixXd& out) const;
    void apply(const Eigen::VectorXd& in, Eigen::VectorXd& out) const;
    // The diagonal of C.
    const Eigen::VectorXd& diagonal() const { return diag_; }
    // Z = M^-1 R with M = [C_ff C_fa; C_af D]: C with the animals' block
    // diagonal D in place of their block (each animal's direct and maternal
    // effect as one 2 x 2 block, the safe Jacobi entries where that block is
    // not positive definite), solved exactly through the dense Schur
    // complement of D. With more than 4,000 fixed effects, or a Schur
    // complement that is not positive definite, the block diagonal alone.
    // NaN when R has not dim rows.
    void precondition(const Eigen::MatrixXd& R, Eigen::MatrixXd& Z) const;

private:
    void apply_columns(const double* in, std::int64_t k, double* out) const;
    // z = M^-1 r of one column, its passes spread over the threads when `parallel`.
    void precondition_column(const double* r, double* z, bool parallel) const;
    // (z1, z2) = D_a^-1 (r1, r2).
    void apply_block_inverse(std::int64_t a, double r1, double r2, double& z1, double& z2) const;
    void build_fixed_couplings();
    void build_schur_complement();
    // The records' part: the fixed rows of out, and f (records x k, row-major) = (W in)/se2.
    void weigh_records(const double* in, std::int64_t k, double* out) const;

    const SpMat& Ainv_;
    std::shared_ptr<SpMat> compressed_;  // of an uncompressed Ainv when the products run in double
    const SpMatF* Ainv_f_;
    const DataPackRepeat1& pack_;
    RepeatRecordLists lists_;
    // The animals that are dams of records, ascending, and each record's row
    // among them (-1: no dam): the records' pass reads the dams' effects from
    // a compact row-major copy (one or two cache lines for the whole block)
    // instead of one random line per column.
    std::vector<std::int32_t> dams_, record_dam_;
    double t_, gaa_, gam_, gmm_;
    std::int64_t p_ = 0, N_ = 0, dim_ = 0;
    Eigen::VectorXd diag_, safe_diag_;
    AnimalPairBlockInverse blocks_;  // each animal's 2 x 2 block of D, inverted
    // C_fa by animals: for animal a, entries fixed_start_[a] .. [a + 1] give
    // the fixed effects its records (t X' of them: fixed_direct_) and the
    // records whose dam it is (fixed_maternal_) load on, so the
    // preconditioner's passes over the animals apply C_fa and C_af without
    // visiting the records. recorded_: the animals with any such entry.
    std::vector<std::int64_t> fixed_start_;
    std::vector<std::int32_t> fixed_col_;
    std::vector<double> fixed_direct_, fixed_maternal_;
    std::vector<std::int32_t> recorded_;
    Eigen::LLT<Eigen::MatrixXd> schur_;
    bool schur_ok_ = false;
};

}  // namespace quennix
