#include "numerics/single_threaded_blas.h"

#include <cblas.h>

namespace quennix {

SingleThreadedBlas::SingleThreadedBlas() : previous_(openblas_get_num_threads()) {
    if (previous_ != 1) openblas_set_num_threads(1);
}

SingleThreadedBlas::~SingleThreadedBlas() {
    if (previous_ != 1) openblas_set_num_threads(previous_);
}

}  // namespace quennix
