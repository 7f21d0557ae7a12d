#pragma once
// Whether the data can tell the maternal environment apart from the direct
// genetic effect and the residual: the dam incidence of the records (how many
// records have a dam, how many dams, how many offspring each) and, when both
// kernels are given, the centred Frobenius correlations of the direct kernel,
// the dam grouping kernel and the identity, turned into warning texts. Shared
// by the dense and the sparse maternal-environment routes.
#include <Eigen/Dense>

#include <string>
#include <utility>
#include <vector>

namespace quennix {

class Logger;

struct MaternalEnvIdentifiabilityDiagnostic {
    int records = 0;
    int valid_dam_rows = 0;
    int zero_incidence_rows = 0;
    int distinct_dams = 0;
    int singleton_dams = 0;
    int min_offspring_per_dam = 0;
    int max_offspring_per_dam = 0;
    int maternal_env_kernel_rank = 0;  // the rank of the dam grouping kernel: the number of dams
    double mean_offspring_per_dam = 0.0;  // NaN without dams
    double singleton_dam_share = 0.0;     // NaN without dams
    bool correlations_available = false;
    double corr_direct_maternal = 0.0;  // NaN unless available
    double corr_direct_identity = 0.0;
    double corr_maternal_identity = 0.0;
    std::vector<std::string> warnings;
};

// Dam labels are normalised first (blank, "0" and missing values are unknown).
// The correlations need both kernels, each records x records; the identity is
// never formed.
MaternalEnvIdentifiabilityDiagnostic diagnose_maternal_env_identifiability(
    const std::vector<std::string>& dam_labels, const Eigen::MatrixXd* direct_kernel = nullptr,
    const Eigen::MatrixXd* dam_kernel = nullptr);

// The input-summary rows of the result file: the four counts, then the dam
// sizes when there is a dam, then the correlations when available.
std::vector<std::pair<std::string, std::string>> maternal_env_identifiability_summary_pairs(
    const MaternalEnvIdentifiabilityDiagnostic& diagnostic);

// The "🔎 Maternal-environment identifiability diagnostics" block of the run log.
void write_maternal_env_identifiability_diagnostics(Logger& logger,
                                                    const MaternalEnvIdentifiabilityDiagnostic& diagnostic);

}  // namespace quennix
