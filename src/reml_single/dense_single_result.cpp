#include "reml_single/dense_single_result.h"

namespace quennix {

DenseSingleVarianceRecord g_last_dense_single_variance = DENSE_SINGLE_VARIANCE_RESET;

void publish_dense_single_variance(bool converged, double sigma_a2, double sigma_e2, double se_sigma_a2,
                                   double se_sigma_e2, double se_h2) {
    DenseSingleVarianceRecord& r = g_last_dense_single_variance;
    r.valid = sigma_a2 > 0.0 && sigma_e2 > 0.0;
    r.converged = converged;
    r.sigma_a2 = sigma_a2;
    r.sigma_e2 = sigma_e2;
    r.se_sigma_a2 = se_sigma_a2;
    r.se_sigma_e2 = se_sigma_e2;
    r.h2 = sigma_a2 / (sigma_a2 + sigma_e2);
    r.se_h2 = se_h2;
}

}  // namespace quennix
