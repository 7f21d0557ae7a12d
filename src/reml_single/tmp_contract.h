#pragma once
// TEMPORARY stand-in until the dense core lands the result contract and HE start; removed on rebase.
#include <Eigen/Dense>

#include <cmath>
#include <limits>
#include <string>

#include "core/run_log.h"
#include "numerics/logdet.h"
#include "reml_single/dense_single_result.h"

namespace quennix {

struct HE_result {
    double sigma_a2, sigma_e2, h2;
};

template <typename KernelMatrix>
HE_result compute_single_reml_he_initial(const KernelMatrix&, const Eigen::MatrixXd&, const Eigen::VectorXd& y,
                                         Logger& log, const std::string& label, bool) {
    const double v = computeVariance_fast(y);
    HE_result r{0.3 * v, 0.7 * v, 0.3};
    log.stream << "📊 " << label << " fallback initial values: sigma_a2=" << r.sigma_a2 << "\n";
    return r;
}

}  // namespace quennix
