#pragma once
// The coefficient matrix of the sparse correlated maternal-genetic model,
//   C = W'W/se2 + G0^-1 (x) Ainv,  W = [X Zd Zm],
// as a matrix-free product for PCG on a block of vectors at once: one pass
// over the records and one over Ainv (the direct and maternal halves of every
// column as one row-major block) serve the whole block. A single vector is a
// block of one column with the same arithmetic. The work arrays are each
// thread's, kept from product to product: a system of a million animals would
// otherwise allocate, and fault in, a few hundred MiB per product.
#include <Eigen/Dense>

#include <cstdint>
#include <memory>
#include <vector>

#include "mme/mme_repeat_model.h"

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

private:
    void apply_columns(const double* in, std::int64_t k, double* out) const;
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
};

}  // namespace quennix
