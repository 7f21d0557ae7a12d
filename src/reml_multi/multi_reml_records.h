#pragma once
// The records every variance-component fit with several relationship kernels
// hands between its parts, for the model V = sum_k sigma_k K_k + sigma_e I.
// Every component vector holds the K kernel components in kernel order and the
// residual last (K + 1 entries). A standard error that is not available is
// MULTI_REML_NA_SE.
#include <Eigen/Dense>

#include <limits>
#include <string>
#include <vector>

#include "numerics/reml_driver.h"
#include "report/result_header.h"

namespace quennix {

class Logger;

constexpr double MULTI_REML_NA_SE = -9999.0;

// The shared driver's records under the names the multi-component code and its
// trace file use: one optimizer iteration (one data row of the trace file;
// step_label is not written), one likelihood evaluation, one driver run.
using MultiComponentREMLIterTraceRecord = RemlIterationRecord;
using MultiREMLEvalCommon = RemlEvaluation;
using MultiREMLFitState = RemlDriverState;

// The result of one dense multi-component fit.
struct MultiComponentREMLResult {
    Eigen::VectorXd sigma;     // K + 1
    Eigen::VectorXd sigma_se;  // K + 1
    Eigen::VectorXd h2;        // K: each kernel's share of the total variance
    Eigen::VectorXd h2_se;     // K
    double total_h2 = 0.0;
    double total_h2_se = MULTI_REML_NA_SE;
    double e2_se = MULTI_REML_NA_SE;  // of the residual share sigma_e / total
    bool converged = false;
    int iterations = 0;
    double logL = std::numeric_limits<double>::quiet_NaN();
    std::vector<std::string> component_names;  // as the caller passed them
    KnownRemlMethod method = KnownRemlMethod::Reml;  // names the engine and step in the report
    // When not empty, the report's method line; with method left at Reml it also
    // names the engine and step (the sparse routes, whose labels carry their solver).
    std::string method_label;
    bool boundary = false;
    Eigen::VectorXi boundary_flags;   // K + 1, 1 = at the lower boundary
    Eigen::VectorXd kernel_corr_I;    // K
    Eigen::MatrixXd kernel_pair_corr; // K x K
    std::vector<std::string> warnings;  // kernel diagnostics first, then boundary warnings
    std::vector<MultiComponentREMLIterTraceRecord> trace;
    double mc_logL_se = 0.0;
    double mc_score_se_max = 0.0;
    int probes_used = 0;
    bool probe_cap_reached = false;
};

// Which components of a final sigma sit at their lower boundary.
struct MultiREMLBoundaryInfo {
    bool any_boundary = false;
    Eigen::VectorXi flags;              // K + 1
    std::vector<std::string> warnings;  // one per flagged component, the residual's last
};

// Raises entries 0..K-1 below the genetic floor and entry K below the residual
// floor to their floors; NaN entries and entries past K stay as they are.
// sigma must have at least K + 1 entries.
void clamp_multi_reml_sigma(Eigen::VectorXd& sigma, int K, double genetic_floor, double residual_floor);

// names[i] when it exists (even empty), otherwise "G" followed by i + 1.
std::string multi_reml_component_name(const std::vector<std::string>& names, int i);

// A component is flagged when it is at or below `threshold` or its share of
// `total` is at or below `relative_threshold`. A total that is not positive or
// not finite leaves no component judged reliable: every one is flagged. A NaN
// component is not flagged by itself.
MultiREMLBoundaryInfo classify_multi_reml_boundaries(const Eigen::VectorXd& sigma, int K, double total,
                                                     double threshold, const std::vector<std::string>& names,
                                                     double relative_threshold = 1e-5);

// Appends info's warnings to `warnings`; when a component is flagged also logs
// "⚠️  Boundary convergence detected." and each warning on its own line.
void append_multi_reml_boundary_warnings(const MultiREMLBoundaryInfo& info, std::vector<std::string>& warnings,
                                         Logger& logger);

}  // namespace quennix
