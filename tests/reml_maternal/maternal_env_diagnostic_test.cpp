// The maternal-environment identifiability diagnostic: dam counts, warning
// rules, summary rows and log block, correlations against the textbook
// centred Frobenius formula with an explicit identity.
#include <gtest/gtest.h>

#include <cmath>

#include "reml_maternal/maternal_env_diagnostic.h"
#include "reml_maternal/record_kernels.h"
#include "reml_multi/multi_fixtures.h"

namespace quennix {

namespace {

using multi_fixtures::TempLog;
using Ids = std::vector<std::string>;
using Rows = std::vector<std::pair<std::string, std::string>>;

// These strings are compared whole against the diagnostic's warnings, so a change of wording,
// spacing or punctuation in either place fails the tests below.
const std::string RULE1 = "No valid dam incidence remained after filtering; maternal environment is not identifiable "
                          "and will collapse to the boundary.";
const std::string RULE2 = "Very few distinct dams remain after filtering (<5); maternal-environment variance will be "
                          "weakly identified.";
const std::string RULE5 = "At least half of dam groups are singletons; maternal environment is only weakly separated "
                          "from residual variance for those rows.";
// The count of affected records is part of this warning's text, so it is built for a given n
// instead of being a constant like its neighbours.
std::string rule4(int n) {
    return std::to_string(n) + " records have zero maternal-environment incidence (missing/unknown dam); those rows "
                               "inform only direct genetic and residual terms.";
}

// D1 has three offspring and D2 one; the empty label and "0" both count as unknown dams. That
// gives 4 valid rows and 2 zero-incidence rows, and a kernel rank equal to the number of distinct
// dams.
TEST(MaternalEnvDiagnostic, TheWorkedExample) {
    const MaternalEnvIdentifiabilityDiagnostic d =
        diagnose_maternal_env_identifiability({"D1", "D1", "D1", "D2", "", "0"});
    EXPECT_EQ(d.records, 6);
    EXPECT_EQ(d.valid_dam_rows, 4);
    EXPECT_EQ(d.zero_incidence_rows, 2);
    EXPECT_EQ(d.distinct_dams, 2);
    EXPECT_EQ(d.maternal_env_kernel_rank, 2);
    EXPECT_EQ(d.min_offspring_per_dam, 1);
    EXPECT_EQ(d.max_offspring_per_dam, 3);
    EXPECT_EQ(d.singleton_dams, 1);
    // Exact comparison of doubles is fine here: 4 rows / 2 dams = 2 and 1 singleton / 2 dams = 0.5
    // are both represented exactly.
    EXPECT_EQ(d.mean_offspring_per_dam, 2.0);
    EXPECT_EQ(d.singleton_dam_share, 0.5);
    EXPECT_FALSE(d.correlations_available);
    // The vector comparison fixes the order as well as the content. Two dams are below 5, two rows
    // lack a dam, and a singleton share of exactly 0.5 already meets "at least half". The size
    // ratio 3/1 stays under 10, so the imbalance warning is absent.
    EXPECT_EQ(d.warnings, (Ids{RULE2, rule4(2), RULE5}));
    // Without kernels the summary ends at the singleton share, with no correlation rows.
    // Whole-valued means print without decimals, so 2.0 becomes "2".
    EXPECT_EQ(maternal_env_identifiability_summary_pairs(d),
              (Rows{{"Valid dam rows", "4"}, {"Zero-incidence rows", "2"}, {"Distinct dams", "2"},
                    {"MaternalEnv rank", "2"}, {"Mean offspring/dam", "2"}, {"Min offspring/dam", "1"},
                    {"Max offspring/dam", "3"}, {"Singleton dam share", "0.5"}}));
    // The log block is compared from its leading blank line to its last newline, with the warnings
    // following in the order they have in d.warnings.
    TempLog t;
    write_maternal_env_identifiability_diagnostics(t.log, d);
    EXPECT_EQ(t.text(), "\n🔎 Maternal-environment identifiability diagnostics\n"
                        "   Records: 6, valid dam incidence rows: 4, zero-incidence rows: 2\n"
                        "   Distinct dams: 2, MaternalEnv kernel rank: 2\n"
                        "   Offspring per dam: mean=2, min=1, max=3, singleton dams=1 (0.5)\n"
                        "   Kernel correlations: unavailable in this route without materializing observed dense "
                        "kernels\n"
                        "⚠️  " + RULE2 + "\n⚠️  " + rule4(2) + "\n⚠️  " + RULE5 + "\n");
}

TEST(MaternalEnvDiagnostic, UnknownDamsAndDamSizes) {
    struct Case {
        Ids dams;
        Ids warnings;
        std::size_t summary_rows;
    };
    // Twelve offspring against one gives a ratio of 12, past the limit of 10. The lone "small" dam
    // is also half of the two dams, so the singleton warning is expected too.
    Ids unbalanced(12, "big");
    unbalanced.push_back("small");
    // With no valid dam the "no incidence" warning takes the place of the "<5 dams" one, although
    // 0 is below 5, and the summary shrinks from 8 rows to 4. Three records of one dam trigger
    // only the "<5 dams" rule: no singleton, no missing dam, and a ratio of 1.
    const std::vector<Case> cases = {
        {{"0", "NA", "   ", ""}, {RULE1, rule4(4)}, 4},
        {{"M", "M", "M"}, {RULE2}, 8},
        {unbalanced,
         {RULE2, RULE5, "Dam group sizes are highly unbalanced (max/min offspring per dam >= 10); maternal-environment "
                 "estimates may be driven by a few large families."},
         8},
    };
    for (const Case& c : cases) {
        const MaternalEnvIdentifiabilityDiagnostic d = diagnose_maternal_env_identifiability(c.dams);
        EXPECT_EQ(d.warnings, c.warnings) << c.dams[0];
        EXPECT_EQ(maternal_env_identifiability_summary_pairs(d).size(), c.summary_rows) << c.dams[0];
    }
    TempLog t;
    write_maternal_env_identifiability_diagnostics(t.log, diagnose_maternal_env_identifiability({"0", "NA"}));
    // With no dams there is no mean, minimum or maximum to report, so the log leaves that line
    // out.
    EXPECT_EQ(t.text().find("Offspring per dam"), std::string::npos);
}

// sum a_ij b_ij / sqrt(sum a^2 sum b^2) of the matrices centred by their means.
double textbook_corr(const Eigen::MatrixXd& A, const Eigen::MatrixXd& B) {
    // The mean is taken over all n x n entries, diagonal included. Neither matrix may be constant,
    // or the centred sum of squares is zero and the quotient is undefined.
    const Eigen::ArrayXXd a = A.array() - A.mean(), b = B.array() - B.mean();
    return (a * b).sum() / std::sqrt((a * a).sum() * (b * b).sum());
}

TEST(MaternalEnvDiagnostic, KernelCorrelationsAndTheirWarnings) {
    Ids dams;
    // Integer division groups four consecutive records under one dam, and i % 7 == 3 makes 9 of
    // the 60 unknown. Record 3, for example, is unknown, which leaves dam0 with records 0, 1 and
    // 2.
    for (int i = 0; i < 60; ++i) dams.push_back(i % 7 == 3 ? "0" : "dam" + std::to_string(i / 4));
    const Eigen::MatrixXd K = multi_fixtures::family_kernel(60, 4, 300, 5);
    const Eigen::MatrixXd M = buildGroupingKernelTyped<double>(dams);
    const Eigen::MatrixXd I = Eigen::MatrixXd::Identity(60, 60);
    const MaternalEnvIdentifiabilityDiagnostic d = diagnose_maternal_env_identifiability(dams, &K, &M);
    // Stops the test here if the correlations were not computed, since the values compared next
    // would mean nothing.
    ASSERT_TRUE(d.correlations_available);
    EXPECT_NEAR(d.corr_direct_maternal, textbook_corr(K, M), 1e-12);
    EXPECT_NEAR(d.corr_direct_identity, textbook_corr(K, I), 1e-12);
    EXPECT_NEAR(d.corr_maternal_identity, textbook_corr(M, I), 1e-12);
    EXPECT_EQ(maternal_env_identifiability_summary_pairs(d).back().first, "corr(K_maternal,I)");
    // The direct-maternal rule by the size of the correlation.
    const double c = std::fabs(d.corr_direct_maternal);
    const std::string expected =
        c >= 0.80   ? "Direct genetic and maternal-environment kernels are highly correlated (|corr| >= 0.80); h2 and "
                      "c2 may be strongly confounded."
        : c >= 0.65 ? "Direct genetic and maternal-environment kernels are moderately correlated (|corr| >= 0.65); "
                      "interpret h2 and c2 jointly."
                    : "";
    const bool found = std::find(d.warnings.begin(), d.warnings.end(), expected) != d.warnings.end();
    EXPECT_EQ(found, !expected.empty()) << c;
    // Full-sib families sharing a dam: the dam kernel is Z_dam Z_dam', close to the sibs' K.
    Ids family_dams;
    for (int i = 0; i < 60; ++i) family_dams.push_back("dam" + std::to_string(i / 4));
    const Eigen::MatrixXd Mf = buildGroupingKernelTyped<double>(family_dams);
    const MaternalEnvIdentifiabilityDiagnostic f = diagnose_maternal_env_identifiability(family_dams, &K, &Mf);
    EXPECT_NEAR(f.corr_direct_maternal, textbook_corr(K, Mf), 1e-12);

    // Every dam with one offspring: M = I.
    Ids singletons;
    for (int i = 0; i < 60; ++i) singletons.push_back("d" + std::to_string(i));
    const Eigen::MatrixXd Ms = buildGroupingKernelTyped<double>(singletons);
    const MaternalEnvIdentifiabilityDiagnostic s = diagnose_maternal_env_identifiability(singletons, &K, &Ms);
    EXPECT_EQ(s.warnings.back(), "Maternal-environment kernel is highly correlated with residual I (|corr| >= 0.95); "
                                 "c2 may be confounded with residual variance.");
    // A kernel of the wrong size, or one alone: no correlations, no error.
    const Eigen::MatrixXd small = Eigen::MatrixXd::Identity(5, 5);
    // The 5 x 5 kernel does not match the 60 records, and a direct kernel without a maternal one
    // leaves nothing to correlate. Both calls must still return a diagnostic.
    EXPECT_FALSE(diagnose_maternal_env_identifiability(dams, &K, &small).correlations_available);
    EXPECT_FALSE(diagnose_maternal_env_identifiability(dams, &K, nullptr).correlations_available);
}

}  // namespace

}  // namespace quennix
