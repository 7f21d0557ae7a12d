#pragma once
// The result contract of the dense single-trait REML methods (y = Xb + a + e,
// Var(a) = sigma_a2 K, Var(e) = sigma_e2 I). Every method returns only h2 and
// publishes its complete result in g_last_dense_single_variance, which the
// driver, the result-file writer, the method dispatcher and the reliability
// read. The record is reset and published on the main thread only.
#include <algorithm>
#include <limits>

#include "reml_single/reml_enums.h"

namespace quennix {

struct DenseSingleVarianceRecord {
    bool valid;        // sigma_a2 > 0 and sigma_e2 > 0 in the published values
    bool converged;    // the publishing run met its convergence test
    double sigma_a2;   // additive genetic variance
    double sigma_e2;   // residual variance
    double se_sigma_a2;
    double se_sigma_e2;
    double h2;         // sigma_a2 / (sigma_a2 + sigma_e2)
    double se_h2;
};

// What the record holds before any publication and after each reset.
constexpr DenseSingleVarianceRecord DENSE_SINGLE_VARIANCE_RESET = {
    false, true,
    std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN(),
    std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN(),
    std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()};

// The last dense single-trait REML result of the process.
extern DenseSingleVarianceRecord g_last_dense_single_variance;

// Every dense single-trait method runs at least this many iterations, counted
// from 1, and tests convergence only from this iteration on.
constexpr int MIN_REML_ITERATIONS = 3;

inline int dense_reml_iteration_limit(int max_iter) { return std::max(max_iter, MIN_REML_ITERATIONS); }

inline void reset_dense_single_variance() { g_last_dense_single_variance = DENSE_SINGLE_VARIANCE_RESET; }

// Publishes all eight fields at once; `valid` and h2 follow from the two
// variances (a NaN variance gives valid false).
void publish_dense_single_variance(bool converged, double sigma_a2, double sigma_e2, double se_sigma_a2,
                                   double se_sigma_e2, double se_h2);

}  // namespace quennix
