/*
 * Builds the record that ends a dense single-trait fit, deriving validity and h2 from the two
 * variances and copying the rest as given.
 */
#include "reml_single/dense_single_result.h"

namespace quennix {

DenseSingleVarianceRecord make_dense_single_variance_record(bool converged, double sigma_a2, double sigma_e2,
                                                            double se_sigma_a2, double se_sigma_e2, double se_h2,
                                                            int iterations) {
    DenseSingleVarianceRecord r;
    r.valid = sigma_a2 > 0.0 && sigma_e2 > 0.0;
    r.converged = converged;
    r.sigma_a2 = sigma_a2;
    r.sigma_e2 = sigma_e2;
    r.se_sigma_a2 = se_sigma_a2;
    r.se_sigma_e2 = se_sigma_e2;
    // Variances 2 and 6 give 0.25; two zeros give NaN, with valid already false.
    r.h2 = sigma_a2 / (sigma_a2 + sigma_e2);
    r.se_h2 = se_h2;
    r.iterations = iterations;
    return r;
}

}  // namespace quennix
