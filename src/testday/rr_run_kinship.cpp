/*
 * Moves the matrix into the member of its own precision and reads the size from that member, so
 * the size survives release of the single-precision storage.
 */
#include "testday/rr_run_kinship.h"

#include <utility>

namespace quennix {

RRRunKinship::RRRunKinship(Eigen::MatrixXd K) : double_(std::move(K)), size_(double_.rows()) {}

RRRunKinship::RRRunKinship(Eigen::MatrixXf K) : single_(std::move(K)), size_(single_.rows()), read_single_(true) {}

const Eigen::MatrixXd& RRRunKinship::double_precision() {
    if (read_single_ && double_.size() == 0 && single_.size() > 0) {
        double_ = single_.cast<double>();
        single_ = Eigen::MatrixXf();
    }
    return double_;
}

}  // namespace quennix
