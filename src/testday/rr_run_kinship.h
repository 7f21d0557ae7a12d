#pragma once
// The kinship of a PCG-SLQ test-day run, owned by the route for the whole run
// and held in the precision it was read in. The search reads it in that
// precision; every exact step after the search (the polish, the final
// evaluation, the prediction and its reliabilities) reads one double matrix:
// a single-precision kinship is widened to double once, on first use, and
// its single-precision storage released then, so the run never holds the
// kinship twice beyond that moment.
#include <Eigen/Dense>

namespace quennix {

class RRRunKinship {
public:
    explicit RRRunKinship(Eigen::MatrixXd K);
    explicit RRRunKinship(Eigen::MatrixXf K);

    // Read in single precision (true also once widened).
    bool read_single() const { return read_single_; }
    Eigen::Index size() const { return size_; }

    // The single-precision matrix (empty once widened, or when read in double).
    const Eigen::MatrixXf& single_precision() const { return single_; }
    // The double matrix: K itself when read in double, else K widened element
    // by element on the first call, which releases the single-precision
    // matrix; every later call returns the same matrix.
    const Eigen::MatrixXd& double_precision();
    // True once a double matrix exists (from the start when read in double).
    bool holds_double() const { return double_.size() > 0 || size_ == 0; }

private:
    Eigen::MatrixXd double_;
    Eigen::MatrixXf single_;
    Eigen::Index size_ = 0;
    bool read_single_ = false;
};

}  // namespace quennix
