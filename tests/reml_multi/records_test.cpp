/*
 * Pins down the small helpers around a multi-component REML fit by comparing them with literal
 * expected values, with no model being fitted. Variance vectors hold K components followed by the
 * residual at index K, and the clamping and boundary checks both rely on that layout. Boundary
 * classification turns such a vector into flags and warning texts, which a second helper then
 * appends to a caller's list and reports in a log. Default-constructed records are checked for
 * their starting values.
 */
#include "reml_multi/multi_reml_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "multi_fixtures.h"

namespace quennix {

namespace {

const double RECORDS_NAN = std::numeric_limits<double>::quiet_NaN();
using Names = std::vector<std::string>;

TEST(MultiRemlRecords, ClampRaisesOnlyEntriesBelowTheirFloor) {
    struct Case {
        Eigen::VectorXd sigma;
        int K;
        Eigen::VectorXd expected;
    };
    // In the first case K = 2, so -3 at index 0 rises to the component floor 1e-8, 5 stays, and 0
    // at index 2 rises to the residual floor 1e-6.
    const Case cases[] = {
        {(Eigen::VectorXd(3) << -3, 5, 0).finished(), 2, (Eigen::VectorXd(3) << 1e-8, 5, 1e-6).finished()},
        // equal to the floor stays; entries past K are not touched
        {(Eigen::VectorXd(4) << 1e-8, 1e-6, -1, -7).finished(), 1,
         (Eigen::VectorXd(4) << 1e-8, 1e-6, -1, -7).finished()},
        // K = 0: only the residual
        {(Eigen::VectorXd(1) << -2).finished(), 0, (Eigen::VectorXd(1) << 1e-6).finished()},
    };
    for (const auto& c : cases) {
        // Clamping works in place, so each const case is copied first.
        Eigen::VectorXd s = c.sigma;
        clamp_multi_reml_sigma(s, c.K, 1e-8, 1e-6);
        EXPECT_EQ(s, c.expected);
    }
    // NaN compares false with every floor and must pass through unchanged; since NaN also differs
    // from itself, the check uses isnan instead of EXPECT_EQ.
    Eigen::VectorXd with_nan = (Eigen::VectorXd(2) << RECORDS_NAN, RECORDS_NAN).finished();
    clamp_multi_reml_sigma(with_nan, 1, 1.0, 1.0);
    EXPECT_TRUE(std::isnan(with_nan[0]) && std::isnan(with_nan[1]));
}

TEST(MultiRemlRecords, ComponentNames) {
    EXPECT_EQ(multi_reml_component_name({"A", "", "C"}, 0), "A");
    EXPECT_EQ(multi_reml_component_name({"A", "", "C"}, 1), "");
    // An index past the end of the names gives "G" plus the 1-based position, so index 2 yields
    // G3; a stored empty name is returned as it is.
    EXPECT_EQ(multi_reml_component_name({"A"}, 2), "G3");
    EXPECT_EQ(multi_reml_component_name({}, 0), "G1");
}

TEST(MultiRemlRecords, BoundaryClassification) {
    const std::string resid =
        "Residual variance is near the lower boundary; total h2 may be inflated and residual variance is not reliably "
        "separated.";
    // The name is inserted verbatim, so an empty one leaves two adjacent spaces in the expected
    // text.
    auto comp = [](const std::string& name) {
        return "Variance component " + name + " is near the lower boundary; interpret its estimate and SE cautiously.";
    };
    struct Case {
        const char* what;
        Eigen::VectorXd sigma;
        int K;
        double total;
        Names names;
        std::vector<int> flags;
        Names warnings;
        double threshold = 1e-3;
    };
    // An entry is flagged when it is at or below the threshold, or when its share of the total is
    // at most 1e-5. With total 2, 2e-5 gives exactly 1e-5 and is flagged, while 2.2e-5 gives
    // 1.1e-5 and is not. Those two cases lower the threshold to 1e-9 because the default 1e-3
    // would flag both by itself.
    const Case cases[] = {
        {"interior", (Eigen::VectorXd(3) << 1, 2, 3).finished(), 2, 6, {"A", "D"}, {0, 0, 0}, {}},
        {"at threshold, inclusive", (Eigen::VectorXd(3) << 1e-3, 2, 3).finished(), 2, 6, {"A", "D"}, {1, 0, 0},
         {comp("A")}},
        {"share exactly 1e-5, inclusive", (Eigen::VectorXd(3) << 1, 2e-5, 1).finished(), 2, 2, {"A"}, {0, 1, 0},
         {comp("G2")}, 1e-9},
        {"share above 1e-5", (Eigen::VectorXd(3) << 1, 2.2e-5, 1).finished(), 2, 2, {"A"}, {0, 0, 0}, {}, 1e-9},
        {"residual last", (Eigen::VectorXd(3) << 0, 2, 0).finished(), 2, 2, {"", "D"}, {1, 0, 1},
         {comp(""), resid}},
        {"RECORDS_NAN not flagged", (Eigen::VectorXd(2) << RECORDS_NAN, 2).finished(), 1, 2, {}, {0, 0}, {}},
        {"K = 0", (Eigen::VectorXd(1) << 0).finished(), 0, 1, {}, {1}, {resid}},
        {"total not positive flags all", (Eigen::VectorXd(3) << 1, 2, 3).finished(), 2, 0, {"A", "D"}, {1, 1, 1},
         {comp("A"), comp("D"), resid}},
        {"total not finite flags all", (Eigen::VectorXd(2) << 1, 2).finished(), 1, RECORDS_NAN, {"A"}, {1, 1},
         {comp("A"), resid}},
    };
    for (const auto& c : cases) {
        const MultiREMLBoundaryInfo info = classify_multi_reml_boundaries(c.sigma, c.K, c.total, c.threshold, c.names);
        // A wrong size ends the test here, before the loop indexes flags up to K.
        ASSERT_EQ(info.flags.size(), c.K + 1) << c.what;
        for (int i = 0; i <= c.K; ++i) EXPECT_EQ(info.flags[i], c.flags[static_cast<std::size_t>(i)]) << c.what;
        EXPECT_EQ(info.warnings, c.warnings) << c.what;
        EXPECT_EQ(info.any_boundary, !c.warnings.empty()) << c.what;
    }
}

TEST(MultiRemlRecords, BoundaryWarningsAreAppendedAndLoggedOnlyWhenFlagged) {
    {
        multi_fixtures::TempLog t;
        // any_boundary keeps its default false, so the warnings reach the list but the log stays
        // empty.
        MultiREMLBoundaryInfo info;
        info.warnings = {"w1", "w2"};
        std::vector<std::string> list = {"kernel"};
        append_multi_reml_boundary_warnings(info, list, t.log);
        EXPECT_EQ(list, (Names{"kernel", "w1", "w2"}));
        EXPECT_EQ(t.text(), "");
    }
    {
        multi_fixtures::TempLog t;
        MultiREMLBoundaryInfo info;
        info.any_boundary = true;
        std::vector<std::string> list;
        append_multi_reml_boundary_warnings(info, list, t.log);
        EXPECT_EQ(t.text(), "⚠️  Boundary convergence detected.\n");
        // The log accumulates over both calls, which is why the header appears twice in the
        // expected text.
        info.warnings = {"a", "b"};
        append_multi_reml_boundary_warnings(info, list, t.log);
        EXPECT_EQ(t.text(), "⚠️  Boundary convergence detected.\n⚠️  Boundary convergence detected.\n   - a\n   - b\n");
    }
}

TEST(MultiRemlRecords, FreshRecords) {
    const MultiComponentREMLResult r;
    EXPECT_STREQ(known_method_breakdown(r.method).label, "REML");
    EXPECT_TRUE(r.trace.empty() && r.warnings.empty() && r.component_names.empty());
    EXPECT_FALSE(r.boundary || r.probe_cap_reached);
    const MultiREMLEvalCommon e;
    EXPECT_FALSE(e.ok);
    // Minus infinity lies below every finite log-likelihood, and the infinite score norm below
    // cannot pass for a small one.
    EXPECT_EQ(e.logL, -std::numeric_limits<double>::infinity());
    const MultiREMLFitState s;
    EXPECT_EQ(s.score_norm, std::numeric_limits<double>::infinity());
}

}  // namespace

}  // namespace quennix
