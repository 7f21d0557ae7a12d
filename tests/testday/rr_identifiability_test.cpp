// The identifiability rules on hand-built data sets and fits.
#include <gtest/gtest.h>

#include <string>

#include "testday/rr_identifiability.h"

namespace quennix {
namespace rr_identifiability_test {

// Checks how the identifiability diagnostic grades a data set together with a finished fit. A
// scenario starts from defaults (1000 records in one class, two accepted steps, convergence) and
// changes a few fields. diagnose() expands it into a data object and a fit result, without fitting
// any model, and hands both to the diagnostic. The test compares the outcome with a table row,
// then runs some scenarios again for counts that the table has no column for.
struct DiagCase {
    int b = 2;
    std::vector<std::int64_t> class_sizes = {1000};
    std::int64_t htd_levels = 0, htd_singletons = 0, htd_min = 0;
    double ka_small = 1.0;  // smallest eigenvalue of Ka (largest 1)
    std::vector<std::pair<std::string, bool>> rows = {{"dogleg", true}, {"dogleg", true}};
    bool converged = true;
};

TestDayRRIdentifiabilityDiagnostic diagnose(const DiagCase& s) {
    DenseTestDayRRData data;
    data.n_coef = s.b;
    data.n_classes = static_cast<int>(s.class_sizes.size());
    std::int64_t n = 0;
    for (std::size_t c = 0; c < s.class_sizes.size(); ++c) {
        // Only the length of each list carries information here; the record indices in it are all
        // zero.
        data.class_records.emplace_back(static_cast<std::size_t>(s.class_sizes[c]), 0);
        n += s.class_sizes[c];
        data.class_lower.push_back(100.0 * c);
        data.class_upper.push_back(100.0 * (c + 1));
        // Only interior bounds are breaks, so C classes give C - 1 of them: sizes {3, 3, 1000}
        // give 100 and 200.
        if (c + 1 < s.class_sizes.size()) data.resid_breaks.push_back(100.0 * (c + 1));
    }
    data.n_records = n;
    // Three consecutive records share an id: 14 records give A0 to A4, the last with two records.
    for (std::int64_t i = 0; i < n; ++i) data.record_ids.push_back("A" + std::to_string(i / 3));
    data.has_htd = s.htd_levels > 0;
    data.htd_levels = s.htd_levels;
    data.htd_singletons = s.htd_singletons;
    data.htd_min_records = s.htd_min;
    TestDayRRDenseFit fit;
    fit.converged = s.converged;
    Eigen::VectorXd ka = Eigen::VectorXd::Ones(s.b);
    // With b at least 2 another diagonal entry stays 1, so ka_small is also the ratio of smallest
    // to largest eigenvalue. Kpe stays the identity, which keeps a near-singular case confined to
    // the genetic block.
    ka[0] = s.ka_small;
    fit.eval.Ka = ka.asDiagonal();
    fit.eval.Kpe = Eigen::MatrixXd::Identity(s.b, s.b);
    for (const auto& [reason, accepted] : s.rows) {
        TestDayRRIterRecord r;
        r.accepted_reason = reason;
        r.accepted = accepted;
        fit.trace.push_back(r);
    }
    return compute_test_day_rr_identifiability_diagnostic(data, fit);
}

// Matches at position 0 only. An empty list gives false and an empty prefix matches any text, so
// the table loop handles "" before calling this.
bool has_prefix(const std::vector<std::string>& texts, const std::string& prefix) {
    for (const std::string& t : texts)
        if (t.rfind(prefix, 0) == 0) return true;
    return false;
}

TEST(RRIdentifiability, RulesAsOneTable) {
    const std::string high = "Random-regression covariance parameter count is high";
    const std::string large = "Random-regression covariance parameter count is large";
    struct Case {
        const char* name;
        DiagCase s;
        std::string severity;
        std::string warning;         // a warning beginning so ("" none at all)
        int recommendations;
        std::string recommendation;  // a recommendation beginning so
    };
    // Starts from a fresh default scenario each time, so a row differs from the defaults only in
    // the fields it sets.
    const auto with = [](auto f) {
        DiagCase s;
        f(s);
        return s;
    };
    // The first three rows step through records per parameter. With b 2 and one class there are 7
    // parameters, so 14 records give 2.0, 15 give about 2.1 and 36 give about 5.1. A result
    // without warnings is graded "moderate" when the fit converged.
    const Case cases[] = {
        {"b 2, 14 records: overparameterized", with([](DiagCase& s) { s.class_sizes = {14}; }), "overparameterized",
         high, 1, "Reduce curve complexity; with this record count"},
        {"b 2, 15 records: large, no recommendation", with([](DiagCase& s) { s.class_sizes = {15}; }), "weak", large,
         0, ""},
        {"b 2, 36 records: clean", with([](DiagCase& s) { s.class_sizes = {36}; }), "moderate", "", 0, ""},
        {"b 4, two classes, 100 records", with([](DiagCase& s) {
             // Two triangles of 10 entries plus 2 residual classes make 22 parameters, about 4.5
             // records for each.
             s.b = 4;
             s.class_sizes = {50, 50};
         }),
         "weak", large, 1, "If convergence remains slow, try a simpler curve such as `--rr-order 2`."},
        {"two sparse classes: two warnings, one recommendation",
         with([](DiagCase& s) { s.class_sizes = {3, 3, 1000}; }), "weak", "Class_1", 1,
         "Merge sparse DIM residual classes"},
        {"10 HTD levels, 3 singletons", with([](DiagCase& s) {
             s.htd_levels = 10;
             s.htd_singletons = 3;
             s.htd_min = 1;
         }),
         "weak", "HTD levels are sparse", 1, "Merge sparse HTD levels"},
        {"10 HTD levels, 2 singletons, at least 2 records", with([](DiagCase& s) {
             s.htd_levels = 10;
             s.htd_singletons = 2;
             s.htd_min = 2;
         }),
         "moderate", "", 0, ""},
        {"near-singular Ka", with([](DiagCase& s) { s.ka_small = 1e-8; }), "weak", "Genetic RR covariance block", 0,
         ""},
        {"only rejections and fallbacks", with([](DiagCase& s) {
             s.rows = {{"rejected", false}, {"diag_fallback", true}, {"rejected", false}};
             // The fit is unconverged too, yet one recommendation is expected: the max-iter advice
             // appears only in the row where nothing else is wrong.
             s.converged = false;
         }),
         "weak", "No primary RR update step", 1, "If RR steps keep getting rejected"},
        {"unconverged, nothing else: the max-iter advice", with([](DiagCase& s) { s.converged = false; }), "weak", "",
         1, "Increase `--max-iter` only after"},
        {"empty reason counts as unspecified", with([](DiagCase& s) { s.rows = {{"", true}, {"dogleg", true}}; }),
         "moderate", "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TestDayRRIdentifiabilityDiagnostic d = diagnose(c.s);
        EXPECT_EQ(d.severity, c.severity);
        if (c.warning.empty()) {
            // The message is evaluated only on failure, when the list has an element, so front()
            // is not called on an empty list.
            EXPECT_TRUE(d.warnings.empty()) << d.warnings.front();
        } else {
            EXPECT_TRUE(has_prefix(d.warnings, c.warning));
        }
        // The count is exact, so an extra recommendation fails the row even when the expected one
        // is present.
        EXPECT_EQ(static_cast<int>(d.recommendations.size()), c.recommendations);
        if (!c.recommendation.empty()) {
            EXPECT_TRUE(has_prefix(d.recommendations, c.recommendation));
        }
    }
    const TestDayRRIdentifiabilityDiagnostic two = diagnose(with([](DiagCase& s) { s.class_sizes = {3, 3, 1000}; }));
    EXPECT_EQ(two.warnings.size(), 2u);
    EXPECT_EQ(two.class_counts, (std::vector<std::int64_t>{3, 3, 1000}));
    const TestDayRRIdentifiabilityDiagnostic rej = diagnose(with([](DiagCase& s) {
        s.rows = {{"rejected", false}, {"diag_fallback", true}, {"rejected", false}};
        s.converged = false;
    }));
    EXPECT_TRUE(has_prefix(rej.warnings, "Rejected RR steps outnumber accepted steps"));
    // An accepted diag_fallback counts as an accepted step, although the table expects the warning
    // that no primary step was taken.
    EXPECT_EQ(rej.reason_counts.at("rejected"), 2);
    EXPECT_EQ(rej.accepted_steps, 1);
    EXPECT_EQ(rej.rejected_steps, 2);
    const TestDayRRIdentifiabilityDiagnostic unspec =
        diagnose(with([](DiagCase& s) { s.rows = {{"", true}, {"dogleg", true}}; }));
    EXPECT_EQ(unspec.reason_counts.at("unspecified"), 1);
    // Two 2 by 2 lower triangles of 3 entries each, plus one residual class.
    EXPECT_EQ(unspec.n_params, 7);
}

}  // namespace
}  // namespace quennix
