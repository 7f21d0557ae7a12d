#pragma once
// Distribution of the random probe vectors of the stochastic trace and
// log-determinant estimators.

namespace quennix {

enum SLQProbeDist : int {
    SLQ_PROBE_RADEMACHER = 0,
    SLQ_PROBE_GAUSSIAN = 1,
};

}  // namespace quennix
