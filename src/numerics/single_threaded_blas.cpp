#include "numerics/single_threaded_blas.h"

#include <Eigen/Core>
#include <cblas.h>
#include <omp.h>

#include <algorithm>

#include "core/machine_load.h"

namespace quennix {

namespace {

// The OpenMP count the outermost holder of this thread replaced; 0 when none holds.
thread_local int held_openmp_threads = 0;

}  // namespace

// Inside a parallel region BLAS already runs on one thread; the thread that
// opened the region holds the setting. Nested holders leave it to the outermost.
SingleThreadedBlas::SingleThreadedBlas() : held_(!omp_in_parallel() && held_openmp_threads == 0) {
    if (!held_) return;
    held_openmp_threads = omp_get_max_threads();
    // The OpenMP build of OpenBLAS sets OpenMP's count of this thread with its own.
    openblas_set_num_threads(1);
    omp_set_num_threads(1);
}

SingleThreadedBlas::~SingleThreadedBlas() {
    if (!held_) return;
    openblas_set_num_threads(held_openmp_threads);
    omp_set_num_threads(held_openmp_threads);
    held_openmp_threads = 0;
}

PhaseThreads::PhaseThreads(int threads)
    : held_(!omp_in_parallel() && held_openmp_threads == 0),
      replaced_(omp_get_max_threads()),
      threads_(held_ ? std::max(threads, 1) : replaced_) {
    if (!held_ || threads_ == replaced_) {
        held_ = false;
        return;
    }
    openblas_set_num_threads(threads_);
    omp_set_num_threads(threads_);
}

PhaseThreads::~PhaseThreads() {
    if (!held_) return;
    openblas_set_num_threads(replaced_);
    omp_set_num_threads(replaced_);
}

PhaseThreads threads_for_busy_machine(bool measure) {
    // Where the holder would change nothing, nothing is measured either.
    const int threads = omp_get_max_threads();
    const bool free_to_set = !omp_in_parallel() && held_openmp_threads == 0;
    return PhaseThreads(measure && free_to_set ? team_for_busy_machine(threads) : threads);
}

int openmp_team_threads() { return held_openmp_threads > 0 ? held_openmp_threads : omp_get_max_threads(); }

SingleThreadedEigen::SingleThreadedEigen() : held_(!omp_in_parallel() && Eigen::nbThreads() != 1) {
    if (held_) Eigen::setNbThreads(1);
}

// -1: Eigen's own "follow omp_get_max_threads()".
SingleThreadedEigen::~SingleThreadedEigen() {
    if (held_) Eigen::setNbThreads(-1);
}

}  // namespace quennix
