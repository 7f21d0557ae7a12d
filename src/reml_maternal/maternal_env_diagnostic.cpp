/*
 * Judges how well a dam-based environmental effect can be told apart from the direct genetic
 * effect and the residual. Group counts come from the dam labels, and kernel correlations are
 * added when both kernels are at hand; the warnings are then derived from those stored numbers, so
 * they have to come last. The two output functions only format the finished struct, and of these
 * only the log writer prints the warnings. A poor design leads to warning text, not to an error.
 */
#include "reml_maternal/maternal_env_diagnostic.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/run_log.h"
#include "numerics/frobenius.h"
#include "reml_maternal/record_kernels.h"
#include "reml_multi/kernel_diagnostics.h"
#include "report/result_header.h"

namespace quennix {

namespace {

// Works from fields already filled in and appends to d.warnings. The tests are independent apart
// from the two else-if pairs, so one data set can collect several warnings.
void add_warnings(MaternalEnvIdentifiabilityDiagnostic& d) {
    std::vector<std::string>& w = d.warnings;
    if (d.valid_dam_rows == 0)
        w.push_back("No valid dam incidence remained after filtering; maternal environment is not identifiable and "
                    "will collapse to the boundary.");
    // Zero dams is left to the test above, and 20 or more give no message from this pair.
    if (d.distinct_dams >= 1 && d.distinct_dams <= 4)
        w.push_back("Very few distinct dams remain after filtering (<5); maternal-environment variance will be weakly "
                    "identified.");
    else if (d.distinct_dams >= 5 && d.distinct_dams <= 19)
        w.push_back("Only a limited number of distinct dams remain after filtering (<20); maternal-environment SEs "
                    "may be large.");
    if (d.zero_incidence_rows > 0)
        w.push_back(std::to_string(d.zero_incidence_rows) +
                    " records have zero maternal-environment incidence (missing/unknown dam); those rows inform only "
                    "direct genetic and residual terms.");
    // The share is taken over dams, not records: 5 singletons among 10 dams reach 0.5 even if the
    // other five dams hold 100 records.
    if (d.distinct_dams > 0 && d.singleton_dam_share >= 0.5)
        w.push_back("At least half of dam groups are singletons; maternal environment is only weakly separated from "
                    "residual variance for those rows.");
    // The bound is relative to the smallest family: with a minimum of 2, a maximum of 20 warns and
    // 19 does not.
    if (d.distinct_dams > 0 && d.min_offspring_per_dam > 0 && d.max_offspring_per_dam >= 10 * d.min_offspring_per_dam)
        w.push_back("Dam group sizes are highly unbalanced (max/min offspring per dam >= 10); maternal-environment "
                    "estimates may be driven by a few large families.");
    // Without both kernels the correlations are still NaN, and there is nothing to judge.
    if (!d.correlations_available) return;
    // The sign is dropped, so -0.82 counts as strongly as 0.82. The higher limit is tested first
    // so that only one of the two messages appears. A NaN correlation fails every comparison and
    // stays silent.
    const double dm = std::fabs(d.corr_direct_maternal);
    if (dm >= 0.80)
        w.push_back("Direct genetic and maternal-environment kernels are highly correlated (|corr| >= 0.80); h2 and c2 "
                    "may be strongly confounded.");
    else if (dm >= 0.65)
        w.push_back("Direct genetic and maternal-environment kernels are moderately correlated (|corr| >= 0.65); "
                    "interpret h2 and c2 jointly.");
    // The residual's kernel is the identity, so a kernel close to it explains the same variation
    // as the residual does.
    if (std::fabs(d.corr_direct_identity) >= 0.95)
        w.push_back("Direct genetic kernel is highly correlated with residual I (|corr| >= 0.95); h2 may be confounded "
                    "with residual variance.");
    if (std::fabs(d.corr_maternal_identity) >= 0.95)
        w.push_back("Maternal-environment kernel is highly correlated with residual I (|corr| >= 0.95); c2 may be "
                    "confounded with residual variance.");
}

}  // namespace

// Either kernel pointer may be null; the counts are filled in regardless. For example, 4 records
// of which 3 fall into dam groups of 2 and 1 give 3 valid rows, 1 zero-incidence row, a mean of
// 1.5 and a singleton share of 0.5, which is enough for the singleton warning.
MaternalEnvIdentifiabilityDiagnostic diagnose_maternal_env_identifiability(const std::vector<std::string>& dam_labels,
                                                                            const Eigen::MatrixXd* direct_kernel,
                                                                            const Eigen::MatrixXd* dam_kernel) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    MaternalEnvIdentifiabilityDiagnostic d;
    d.records = static_cast<int>(dam_labels.size());
    // NaN marks a value as undefined, where 0 could pass for a real mean, share or correlation.
    d.mean_offspring_per_dam = d.singleton_dam_share = nan;
    d.corr_direct_maternal = d.corr_direct_identity = d.corr_maternal_identity = nan;

    const RecordGroups dams = group_records_by_label(dam_labels);
    // No factorization is needed: disjoint groups give linearly independent incidence columns, so
    // the rank of a kernel built from them equals the number of groups.
    d.distinct_dams = d.maternal_env_kernel_rank = static_cast<int>(dams.records.size());
    for (const auto& offspring : dams.records) d.valid_dam_rows += static_cast<int>(offspring.size());
    // Records that ended up in no group have an all-zero incidence row.
    d.zero_incidence_rows = d.records - d.valid_dam_rows;
    if (d.distinct_dams > 0) {
        // Starts at the largest int so that the first group replaces it. The enclosing test
        // guarantees a group exists, so this start value cannot survive, and it also protects the
        // two divisions by distinct_dams.
        d.min_offspring_per_dam = std::numeric_limits<int>::max();
        for (const auto& offspring : dams.records) {
            const int size = static_cast<int>(offspring.size());
            d.min_offspring_per_dam = std::min(d.min_offspring_per_dam, size);
            d.max_offspring_per_dam = std::max(d.max_offspring_per_dam, size);
            if (size == 1) ++d.singleton_dams;
        }
        d.mean_offspring_per_dam = static_cast<double>(d.valid_dam_rows) / d.distinct_dams;
        d.singleton_dam_share = static_cast<double>(d.singleton_dams) / d.distinct_dams;
    }
    const auto sized = [&](const Eigen::MatrixXd* M) {
        return M != nullptr && M->rows() == d.records && M->cols() == d.records;
    };
    // Both kernels must be present and records x records. One usable kernel alone gives none of
    // the three correlations, not even its own with the identity.
    if (sized(direct_kernel) && sized(dam_kernel)) {
        d.correlations_available = true;
        d.corr_direct_maternal = centered_frobenius_corr(*direct_kernel, *dam_kernel);
        d.corr_direct_identity = kernel_identity_correlation(*direct_kernel);
        d.corr_maternal_identity = kernel_identity_correlation(*dam_kernel);
    }
    // Must follow the counts, the share and the correlations, since it reads them all.
    add_warnings(d);
    return d;
}

// Rows whose values would be undefined are left out instead of shown as NaN, so the list has 4
// rows, plus 4 when there are dams, plus 3 when there are correlations.
std::vector<std::pair<std::string, std::string>> maternal_env_identifiability_summary_pairs(
    const MaternalEnvIdentifiabilityDiagnostic& d) {
    std::vector<std::pair<std::string, std::string>> rows = {
        {"Valid dam rows", std::to_string(d.valid_dam_rows)},
        {"Zero-incidence rows", std::to_string(d.zero_incidence_rows)},
        {"Distinct dams", std::to_string(d.distinct_dams)},
        {"MaternalEnv rank", std::to_string(d.maternal_env_kernel_rank)}};
    if (d.distinct_dams > 0) {
        rows.push_back({"Mean offspring/dam", formatResultNumber(d.mean_offspring_per_dam)});
        rows.push_back({"Min offspring/dam", std::to_string(d.min_offspring_per_dam)});
        rows.push_back({"Max offspring/dam", std::to_string(d.max_offspring_per_dam)});
        rows.push_back({"Singleton dam share", formatResultNumber(d.singleton_dam_share)});
    }
    if (d.correlations_available) {
        rows.push_back({"corr(K_direct,K_maternal)", formatResultNumber(d.corr_direct_maternal)});
        rows.push_back({"corr(K_direct,I)", formatResultNumber(d.corr_direct_identity)});
        rows.push_back({"corr(K_maternal,I)", formatResultNumber(d.corr_maternal_identity)});
    }
    return rows;
}

void write_maternal_env_identifiability_diagnostics(Logger& logger, const MaternalEnvIdentifiabilityDiagnostic& d) {
    std::ostream& out = logger.stream;
    out << "\n🔎 Maternal-environment identifiability diagnostics\n"
        << "   Records: " << d.records << ", valid dam incidence rows: " << d.valid_dam_rows
        << ", zero-incidence rows: " << d.zero_incidence_rows << "\n"
        << "   Distinct dams: " << d.distinct_dams << ", MaternalEnv kernel rank: " << d.maternal_env_kernel_rank << "\n";
    if (d.distinct_dams > 0)
        out << "   Offspring per dam: mean=" << formatResultNumber(d.mean_offspring_per_dam)
            << ", min=" << d.min_offspring_per_dam << ", max=" << d.max_offspring_per_dam
            << ", singleton dams=" << d.singleton_dams << " (" << formatResultNumber(d.singleton_dam_share) << ")\n";
    // The log states outright that correlations are missing, while the summary pairs simply omit
    // them.
    if (d.correlations_available)
        out << "   Kernel correlations: corr(K_direct,K_maternal)=" << formatResultNumber(d.corr_direct_maternal)
            << ", corr(K_direct,I)=" << formatResultNumber(d.corr_direct_identity)
            << ", corr(K_maternal,I)=" << formatResultNumber(d.corr_maternal_identity) << "\n";
    else
        out << "   Kernel correlations: unavailable in this route without materializing observed dense kernels\n";
    // Printed in the order they were appended, dam counts before kernel correlations.
    for (const std::string& w : d.warnings) out << "⚠️  " << w << "\n";
}

}  // namespace quennix
