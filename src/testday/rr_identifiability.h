#pragma once
// Whether the data carry the random-regression model that was fitted: record
// and parameter counts, HTD sparsity, records per residual class, the spread of
// the final Ka and Kpe, and how the optimiser's steps went, judged into a
// severity word with warnings and recommendations.
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "testday/dense_rr_fit.h"
#include "testday/test_day_data.h"

namespace quennix {

struct TestDayRRIdentifiabilityDiagnostic {
    bool has_htd = false;
    std::int64_t n_records = 0;
    std::int64_t n_animals = 0;
    std::int64_t n_params = 0;
    int n_classes = 1;
    std::int64_t htd_levels = 0;
    std::int64_t htd_singletons = 0;
    std::int64_t htd_min_records = 0;
    std::int64_t htd_max_records = 0;
    double htd_mean_records = std::numeric_limits<double>::quiet_NaN();
    std::vector<std::int64_t> class_counts;
    double ka_eig_min = std::numeric_limits<double>::quiet_NaN();
    double ka_eig_max = std::numeric_limits<double>::quiet_NaN();
    double kpe_eig_min = std::numeric_limits<double>::quiet_NaN();
    double kpe_eig_max = std::numeric_limits<double>::quiet_NaN();
    double ka_cond = std::numeric_limits<double>::quiet_NaN();
    double kpe_cond = std::numeric_limits<double>::quiet_NaN();
    std::map<std::string, int> reason_counts;  // trace rows per accepted_reason, by byte order
    int accepted_steps = 0;
    int rejected_steps = 0;
    std::string severity = "moderate";  // "moderate", "weak" or "overparameterized"
    std::vector<std::string> warnings;
    std::vector<std::string> recommendations;  // each at most once
};

// Never fails for numerical reasons.
TestDayRRIdentifiabilityDiagnostic compute_test_day_rr_identifiability_diagnostic(const DenseTestDayRRData& data,
                                                                                 const TestDayRRDenseFit& fit);

}  // namespace quennix
