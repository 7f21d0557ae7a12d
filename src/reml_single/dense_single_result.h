#pragma once
// The result record of the dense single-trait REML methods (y = Xb + a + e,
// Var(a) = sigma_a2 K, Var(e) = sigma_e2 I). Every method returns its record by
// value; the driver, the result-file writer, the method dispatcher and the
// reliability take the record they are given, so nothing of one fit can leak
// into the report or the prediction of another.
#include <algorithm>
#include <limits>

#include "reml_single/reml_enums.h"

namespace quennix {

struct DenseSingleVarianceRecord {
    bool valid;        // sigma_a2 > 0 and sigma_e2 > 0
    bool converged;    // the fit met its convergence test
    double sigma_a2;   // additive genetic variance
    double sigma_e2;   // residual variance
    double se_sigma_a2;
    double se_sigma_e2;
    double h2;         // sigma_a2 / (sigma_a2 + sigma_e2)
    double se_h2;
    int iterations;    // rows of the method's iteration table
};

// The record of no fit: not valid, every number NaN (a prediction given it
// scales its PEVs by the breeding-value residual instead).
constexpr DenseSingleVarianceRecord DENSE_SINGLE_NO_FIT = {
    false, true,
    std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN(),
    std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN(),
    std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN(),
    0};

// Every dense single-trait method runs at least this many iterations, counted
// from 1, and tests convergence only from this iteration on.
constexpr int MIN_REML_ITERATIONS = 3;

inline int dense_reml_iteration_limit(int max_iter) { return std::max(max_iter, MIN_REML_ITERATIONS); }

// The record of a fit's ending; `valid` and h2 follow from the two variances
// (a NaN variance gives valid false).
DenseSingleVarianceRecord make_dense_single_variance_record(bool converged, double sigma_a2, double sigma_e2,
                                                            double se_sigma_a2, double se_sigma_e2, double se_h2,
                                                            int iterations);

}  // namespace quennix
