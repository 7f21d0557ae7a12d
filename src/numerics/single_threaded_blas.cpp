#include "numerics/single_threaded_blas.h"

#include <Eigen/Core>
#include <cblas.h>
#include <omp.h>

namespace quennix {

// Inside a parallel region the setting is left alone: it is process-wide, and
// the thread that opened the region holds it.
SingleThreadedBlas::SingleThreadedBlas() : previous_(omp_in_parallel() ? 1 : openblas_get_num_threads()) {
    if (previous_ != 1) openblas_set_num_threads(1);
}

SingleThreadedBlas::~SingleThreadedBlas() {
    if (previous_ != 1) openblas_set_num_threads(previous_);
}

SingleThreadedEigen::SingleThreadedEigen() : held_(!omp_in_parallel() && Eigen::nbThreads() != 1) {
    if (held_) Eigen::setNbThreads(1);
}

// -1: Eigen's own "follow omp_get_max_threads()".
SingleThreadedEigen::~SingleThreadedEigen() {
    if (held_) Eigen::setNbThreads(-1);
}

}  // namespace quennix
