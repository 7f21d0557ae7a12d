/*
 * Raises variance components to their floors and judges which final ones ended at a boundary.
 * Classification collects flags and warning texts in one pass, kernels first and the residual at
 * index K, without logging; the append step then hands those texts to the caller's list and the
 * log. No state is kept between calls.
 */
#include "reml_multi/multi_reml_records.h"

#include <cmath>

#include "core/run_log.h"

namespace quennix {

void clamp_multi_reml_sigma(Eigen::VectorXd& sigma, int K, double genetic_floor, double residual_floor) {
    // Strict comparisons of the floor against the value leave NaN entries alone.
    for (int i = 0; i < K; ++i)
        if (genetic_floor > sigma[i]) sigma[i] = genetic_floor;
    if (residual_floor > sigma[K]) sigma[K] = residual_floor;
}

std::string multi_reml_component_name(const std::vector<std::string>& names, int i) {
    // The negative check must precede the cast, which would turn -1 into a huge index. With two
    // names, i = 2 falls through to "G3".
    if (i >= 0 && static_cast<std::size_t>(i) < names.size()) return names[static_cast<std::size_t>(i)];
    return "G" + std::to_string(i + 1);
}

MultiREMLBoundaryInfo classify_multi_reml_boundaries(const Eigen::VectorXd& sigma, int K, double total,
                                                     double threshold, const std::vector<std::string>& names,
                                                     double relative_threshold) {
    MultiREMLBoundaryInfo info;
    info.flags = Eigen::VectorXi::Zero(K + 1);
    const bool total_usable = std::isfinite(total) && total > 0.0;
    // The total is tested first so that the share never divides by zero. With total 2.0 and
    // relative threshold 1e-5, a value of 1.5e-5 has share 7.5e-6 and is flagged even if it
    // exceeds the absolute threshold.
    auto at_boundary = [&](double value) {
        if (!total_usable) return true;
        return threshold >= value || value / total <= relative_threshold;
    };
    for (int i = 0; i < K; ++i) {
        if (!at_boundary(sigma[i])) continue;
        info.flags[i] = 1;
        info.warnings.push_back("Variance component " + multi_reml_component_name(names, i) +
                                " is near the lower boundary; interpret its estimate and SE cautiously.");
    }
    if (at_boundary(sigma[K])) {
        info.flags[K] = 1;
        info.warnings.push_back(
            "Residual variance is near the lower boundary; total h2 may be inflated and residual variance is not "
            "reliably separated.");
    }
    info.any_boundary = (info.flags.array() != 0).any();
    return info;
}

void append_multi_reml_boundary_warnings(const MultiREMLBoundaryInfo& info, std::vector<std::string>& warnings,
                                         Logger& logger) {
    // The two lists must be different vectors, since inserting a vector's own range into itself is
    // undefined.
    warnings.insert(warnings.end(), info.warnings.begin(), info.warnings.end());
    if (!info.any_boundary) return;
    logger << "⚠️  Boundary convergence detected.\n";
    for (const auto& w : info.warnings) logger << "   - " << w << "\n";
}

}  // namespace quennix
