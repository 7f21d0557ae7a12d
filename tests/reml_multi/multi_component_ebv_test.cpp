/*
 * Checks the three breeding-value predictors against a direct dense solution, and then the writer
 * of their result file. Each predictor test hands fixed variances to a predictor through fit_with,
 * builds the same values with dense_blup, and compares fixed effects or component values within a
 * relative tolerance. The component-to-total sum is checked exactly. The variances are always
 * ordered kernels first, residual last, and a component's kernel, incidence and result share one
 * index. The remaining tests pin down the error messages and the file's layout.
 */
#include "reml_multi/multi_component_ebv.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "core/errors.h"
#include "multi_fixtures.h"
#include "reml_multi/multi_component_ebv_file.h"
#include "reml_reference.h"

namespace quennix {

namespace {

using namespace multi_fixtures;

// Only sigma is filled in and the other fields keep their defaults, so no REML run is needed and
// the tests choose the variances themselves.
MultiComponentREMLResult fit_with(const Eigen::VectorXd& sigma) {
    MultiComponentREMLResult r;
    r.sigma = sigma;
    return r;
}

// The residual variance s^2 of the least-squares fit of y on X (n - p degrees
// of freedom; X may have no columns).
double residual_variance(const Eigen::MatrixXd& X, const Eigen::VectorXd& y) {
    // Without columns there is nothing to solve, so y itself is the residual. With the fixture's
    // 45 records and two columns the sum of squares is divided by 43.
    const Eigen::VectorXd r = X.cols() > 0 ? Eigen::VectorXd(y - X * X.colPivHouseholderQr().solve(y)) : y;
    return r.squaredNorm() / static_cast<double>(y.size() - X.cols());
}

// The textbook BLUP with the explicit inverse of V (reference::ridged_gls):
// u_k = sigma_k Kc_k Z_k' alpha with Z_k the dense records x IDs incidence of
// component k.
struct DenseBlup {
    // b holds one value per design column; u holds one vector per component, each as long as the
    // side of that component's complete kernel.
    Eigen::VectorXd b;
    std::vector<Eigen::VectorXd> u;
};

// Kp are the kernels between records and enter V; Kc are the kernels over all IDs and enter only
// the prediction. With 45 records and 60 IDs, alpha has 45 values, Z' carries them to 60 IDs, and
// Kc spreads them to relatives, so IDs without a record get a value too.
DenseBlup dense_blup(const std::vector<Eigen::MatrixXd>& Kp, const std::vector<Eigen::MatrixXd>& Kc,
                     const std::vector<Eigen::MatrixXd>& Z, const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                     const Eigen::VectorXd& sigma) {
    const reference::RidgedGls gls = reference::ridged_gls(reference::dense_V(Kp, sigma), X, y);
    DenseBlup out;
    out.b = gls.b;
    // The loop runs over the kernels and so stops before the last entry of sigma, the residual
    // variance, which has no effect vector of its own.
    for (std::size_t k = 0; k < Kp.size(); ++k)
        out.u.push_back(sigma[static_cast<Eigen::Index>(k)] * Kc[k] * Z[k].transpose() * gls.alpha);
    return out;
}

// Row j has a single 1 in the column of that record's ID. A negative position leaves the row at
// zero, so the record adds nothing to Z' alpha; two records of one ID share a column and their
// alpha values add up.
Eigen::MatrixXd incidence(const std::vector<int>& positions, Eigen::Index N) {
    Eigen::MatrixXd Z = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(positions.size()), N);
    for (std::size_t j = 0; j < positions.size(); ++j)
        if (positions[j] >= 0) Z(static_cast<Eigen::Index>(j), positions[j]) = 1.0;
    return Z;
}

// Builds the kernel between records from the one between IDs. With positions 3 and 20 for the
// first two records, out(0, 1) is K(3, 20). Repeated positions are fine and give identical rows,
// but each must be a valid index: the -1 that incidence accepts is not handled here.
Eigen::MatrixXd select(const Eigen::MatrixXd& K, const std::vector<int>& positions) {
    const auto n = static_cast<Eigen::Index>(positions.size());
    Eigen::MatrixXd out(n, n);
    for (Eigen::Index a = 0; a < n; ++a)
        for (Eigen::Index b = 0; b < n; ++b) out(a, b) = K(positions[static_cast<std::size_t>(a)], positions[static_cast<std::size_t>(b)]);
    return out;
}

// The size check must be an ASSERT, since it leaves the helper before vectors of different length
// are subtracted. The bound is absolute for small values and relative for large ones: if the
// largest wanted value is 9 and tol is 1e-9, a difference of 1e-8 passes. Both vectors need at
// least one element, because maxCoeff has no value for an empty one.
void expect_close(const Eigen::VectorXd& got, const Eigen::VectorXd& want, double tol, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    EXPECT_LE((got - want).cwiseAbs().maxCoeff(), tol * (1.0 + want.cwiseAbs().maxCoeff())) << what;
}

// The comparison is exact, with no tolerance, so the total has to be the sum of the reported
// components and not the outcome of a separate solve.
void expect_total_is_sum(const MultiComponentResult& r) {
    Eigen::VectorXd sum = Eigen::VectorXd::Zero(r.total_ebv.size());
    for (const auto& u : r.component_ebv) sum += u;
    EXPECT_EQ(r.total_ebv, sum);
}

// 60 individuals with two kernels; 45 records of 40 of them, shuffled, some
// with two records.
struct Fixture {
    static constexpr int N = 60;
    std::vector<std::string> ids;
    std::vector<Eigen::MatrixXd> complete;
    // Position of each record's ID within ids; record_ids and record_kernels are both derived from
    // it, so the three keep the same record order.
    std::vector<int> record_pos;
    std::vector<std::string> record_ids;
    std::vector<Eigen::MatrixXd> record_kernels;
    Eigen::MatrixXd X;
    Eigen::VectorXd y;
    // Two kernel variances and then the residual. The initialiser runs before the constructor
    // body, which already uses sigma to simulate y.
    Eigen::VectorXd sigma = vec({1.3, 0.4, 0.9});

    // The order of the steps matters: the kernels over all IDs and the record positions come
    // first, the record kernels are cut out of them, and y is simulated last from those record
    // kernels and X.
    Fixture() {
        for (int i = 0; i < N; ++i) ids.push_back("id" + std::to_string(i));
        complete = {family_kernel(N, 5, 150, 101), group_kernel(N, 8)};
        // 17 and 40 have no common factor, so the first 40 records visit positions 0 to 39 once
        // each in mixed order: 3, 20, 37, 14 and so on. Record 40 gives 683 % 40 = 3 again, and
        // the last five repeat the first five. IDs 40 to 59 have no record.
        for (int r = 0; r < 45; ++r) record_pos.push_back((r * 17 + 3) % 40);  // 40 IDs, five of them twice
        for (int p : record_pos) record_ids.push_back(ids[static_cast<std::size_t>(p)]);
        for (const auto& K : complete) record_kernels.push_back(select(K, record_pos));
        X = design(45, 102);
        y = simulate_y(record_kernels, X, Eigen::Vector2d(3, 0.2), sigma, 103);
    }
};

TEST(MultiComponentEbv, SimpleEqualsTheDenseBlup) {
    const Problem p = families_in_pens(50, 5, 150, 6, vec({1, 0.3}), vec({1.0, 0.5, 1.0}), 111);
    // The predictor takes the variances as given, so they need not fit the data; the reference
    // only has to use the same ones.
    const Eigen::VectorXd sigma = vec({0.8, 0.3, 1.1});
    TempLog t;
    const MultiComponentResult r = getMultiComponentEBV_Simple(p.kernels, p.X, p.y, fit_with(sigma), t.log);
    const Eigen::MatrixXd I = Eigen::MatrixXd::Identity(50, 50);
    // Each individual has one record, in kernel order, so both incidences are the identity and the
    // record kernels double as the complete ones.
    const DenseBlup ref = dense_blup(p.kernels, p.kernels, {I, I}, p.X, p.y, sigma);
    expect_close(r.fixed_effects.col(0), ref.b, 1e-9, "b");
    // Stops the test before the loop below could index a component that is not there.
    ASSERT_EQ(r.component_ebv.size(), 2u);
    for (int k = 0; k < 2; ++k) expect_close(r.component_ebv[static_cast<std::size_t>(k)], ref.u[static_cast<std::size_t>(k)], 1e-9, "u");
    expect_total_is_sum(r);
    EXPECT_NE(t.text().find("\n🏃 Multi-component breeding value prediction...\n   Samples: 50\n   Components: 2\n"
                            "   ✓ Fixed effects computed\n   ✓ Component 1 predicted\n   ✓ Component 2 predicted\n"
                            "✓ EBV calculation complete\n"),
              std::string::npos)
        << t.text();

    // Without fixed effects the values follow from V^-1 y alone.
    const Eigen::MatrixXd none(50, 0);
    TempLog t2;
    const MultiComponentResult r0 = getMultiComponentEBV_Simple(p.kernels, none, p.y, fit_with(sigma), t2.log);
    // An empty b is expected here rather than a zero, so it is checked by its size and not passed
    // to expect_close.
    EXPECT_EQ(r0.fixed_effects.size(), 0);
    const reference::RidgedGls gls = reference::ridged_gls(reference::dense_V(p.kernels, sigma), none, p.y);
    expect_close(r0.component_ebv[0], sigma[0] * p.kernels[0] * gls.alpha, 1e-9, "u without X");

    // The trait in other units: c y + a with variances c^2 sigma gives c b
    // (the intercept plus a) and c u.
    for (const double c : {1e-6, 1e6}) {
        // The factors 1e-6 and 1e6 would expose any fixed threshold or ridge that does not scale
        // with the trait. V grows by c squared and alpha shrinks by c, so sigma K alpha grows by
        // c.
        TempLog tc;
        // The offset costs digits: near 1e9 neighbouring doubles are about 1.2e-7 apart, which is
        // why the comparisons below allow 1e-6 instead of 1e-9.
        const Eigen::VectorXd yc = (c * p.y).array() + 1e9 * c;
        const MultiComponentResult rc = getMultiComponentEBV_Simple(p.kernels, p.X, yc, fit_with(c * c * sigma), tc.log);
        Eigen::VectorXd b_less_offset = rc.fixed_effects.col(0);
        // The constant added to the trait is absorbed by the intercept, the first coefficient, and
        // the other coefficients and u must not notice it.
        b_less_offset[0] -= 1e9 * c;
        expect_close(b_less_offset / c, r.fixed_effects.col(0), 1e-6, "b of c y");
        for (int k = 0; k < 2; ++k)
            expect_close(rc.component_ebv[static_cast<std::size_t>(k)] / c, r.component_ebv[static_cast<std::size_t>(k)],
                         1e-6, "u of c y");
    }
}

TEST(MultiComponentEbv, FixedEqualsTheDenseBlupOverAllIds) {
    const Fixture f;
    TempLog t;
    const MultiComponentResult r = getMultiComponentEBV_Fixed(f.complete, f.record_kernels, f.X, f.y,
                                                              fit_with(f.sigma), f.record_ids, f.ids, t.log);
    const Eigen::MatrixXd Z = incidence(f.record_pos, Fixture::N);
    // Both components use the same incidence, as both effects belong to the recorded individual.
    // The 15 to 20 IDs at the end of the list that have no record are compared as well.
    const DenseBlup ref = dense_blup(f.record_kernels, f.complete, {Z, Z}, f.X, f.y, f.sigma);
    expect_close(r.fixed_effects.col(0), ref.b, 1e-9, "b");
    for (int k = 0; k < 2; ++k)
        expect_close(r.component_ebv[static_cast<std::size_t>(k)], ref.u[static_cast<std::size_t>(k)], 1e-9, "u");
    expect_total_is_sum(r);
    EXPECT_NE(t.text().find("   Samples with phenotype: 45\n   Total samples: 60\n   Components: 2\n\n"
                            "   Step 1: Computing V matrix and its inverse...\n   Step 2: Solving for fixed effects...\n"
                            "   ✓ Fixed effects computed\n   Step 3: Predicting component-specific breeding values...\n"
                            "   ✓ Component 1 predicted (60 samples)\n   ✓ Component 2 predicted (60 samples)\n"
                            "   Step 4: Computing total breeding values...\n   ✓ Total breeding values computed\n"
                            "✓ Multi-component EBV calculation complete\n"),
              std::string::npos)
        << t.text();
}

TEST(MultiComponentEbv, SimpleAndFixedAgreeWhenRecordsCoverEveryIdInOrder) {
    const Fixture f;
    std::vector<int> all(Fixture::N);
    for (int i = 0; i < Fixture::N; ++i) all[static_cast<std::size_t>(i)] = i;
    const Eigen::MatrixXd X = design(Fixture::N, 121);
    const Eigen::VectorXd y = simulate_y(f.complete, X, Eigen::Vector2d(1, 1), f.sigma, 122);
    TempLog t;
    const MultiComponentResult simple = getMultiComponentEBV_Simple(f.complete, X, y, fit_with(f.sigma), t.log);
    // The complete kernels are passed as the record kernels too, and ids as both ID lists, so the
    // mapping from records to IDs is the identity and the two predictors must agree to 1e-12.
    const MultiComponentResult fixed =
        getMultiComponentEBV_Fixed(f.complete, f.complete, X, y, fit_with(f.sigma), f.ids, f.ids, t.log);
    expect_close(simple.fixed_effects.col(0), fixed.fixed_effects.col(0), 1e-12, "b");
    for (int k = 0; k < 2; ++k)
        expect_close(simple.component_ebv[static_cast<std::size_t>(k)], fixed.component_ebv[static_cast<std::size_t>(k)],
                     1e-12, "u");
    expect_close(simple.total_ebv, fixed.total_ebv, 1e-12, "total");
}

TEST(MultiComponentEbv, FlexibleIncidenceEqualsTheDenseBlupWithItsOwnIncidencePerComponent) {
    const Fixture f;
    // Component 1 through the records' own IDs; component 2 through a dam:
    // ID (10 + r) % 60, with blanks to trim, and some rows without a dam.
    std::vector<std::string> dams;
    std::vector<int> dam_pos;
    for (int r = 0; r < 45; ++r) {
        // Hits r = 0, 7, ..., 42, the seven rows named in the log text below. Four of them say "0"
        // and three hold only a blank; both spellings must count as no dam and give a zero row.
        if (r % 7 == 0) {
            dams.push_back(r % 14 == 0 ? "0" : " ");
            dam_pos.push_back(-1);
        } else {
            const int d = (10 + r) % Fixture::N;
            // Row 2 becomes "id12" with a tab after it, row 3 "id13" with a blank before it, and
            // row 6 has both, so trimming is tested on either side and together.
            dams.push_back((r % 3 == 0 ? " " : "") + f.ids[static_cast<std::size_t>(d)] + (r % 2 == 0 ? "\t" : ""));
            dam_pos.push_back(d);
        }
    }
    TempLog t;
    const MultiComponentResult r = getMultiComponentEBV_FlexibleIncidence(
        f.complete, f.record_kernels, f.X, f.y, fit_with(f.sigma), {f.record_ids, dams}, f.ids, t.log);
    // V is built from the record kernels exactly as passed. The dam incidence enters only the step
    // from alpha to the second component's values, in the predictor's inputs and here alike.
    const DenseBlup ref = dense_blup(f.record_kernels, f.complete,
                                     {incidence(f.record_pos, Fixture::N), incidence(dam_pos, Fixture::N)}, f.X, f.y,
                                     f.sigma);
    for (int k = 0; k < 2; ++k)
        expect_close(r.component_ebv[static_cast<std::size_t>(k)], ref.u[static_cast<std::size_t>(k)], 1e-9, "u");
    expect_total_is_sum(r);
    EXPECT_NE(t.text().find("   Step 3: Predicting component-specific effects...\n   ✓ Component 1 predicted (60 "
                            "samples)\n   ℹ️  Component 2 has 7 phenotype rows with zero incidence IDs.\n"
                            "   ✓ Component 2 predicted (60 samples)\n   Step 4: Computing combined per-ID effect sum...\n"
                            "   ✓ Combined effect vector computed\n"),
              std::string::npos)
        << t.text();
}

TEST(MultiComponentEbv, BadInputsThrowTheirMessages) {
    const Fixture f;
    std::vector<std::string> stranger = f.record_ids;
    stranger[5] = " id3";  // blanks are not trimmed for record IDs
    std::vector<std::string> bad_dam = f.record_ids;
    bad_dam[2] = "nobody";
    const std::vector<Eigen::MatrixXd> small = {f.complete[0].topLeftCorner(59, 59), f.complete[1]};
    struct Case {
        // The logger is a parameter so that the loop can give every call its own log.
        std::function<void(Logger&)> call;
        std::string message;
    };
    const MultiComponentREMLResult fit = fit_with(f.sigma);
    // The messages are compared in full, so their numbering is fixed as well: kinships count from
    // 0, as in "Phenotype kinship 1" for the second kernel, while the incidence lists count from
    // 1, as in "component 2".
    const std::vector<Case> cases = {
        {[&](Logger& l) { getMultiComponentEBV_Fixed({f.complete[0]}, f.record_kernels, f.X, f.y, fit, f.record_ids, f.ids, l); },
         "Number of complete kinships doesn't match components"},
        {[&](Logger& l) { getMultiComponentEBV_Fixed(small, f.record_kernels, f.X, f.y, fit, f.record_ids, f.ids, l); },
         "Complete kinship 0 has wrong dimensions: 59×59, expected: 60×60"},
        {[&](Logger& l) { getMultiComponentEBV_Fixed(f.complete, {f.record_kernels[0], f.complete[1]}, f.X, f.y, fit, f.record_ids, f.ids, l); },
         "Phenotype kinship 1 has wrong dimensions"},
        {[&](Logger& l) { getMultiComponentEBV_Fixed(f.complete, f.record_kernels, f.X, f.y, fit, stranger, f.ids, l); },
         "Phenotype ID not found in complete kinship IDs:  id3"},
        {[&](Logger& l) { getMultiComponentEBV_Fixed(f.complete, f.record_kernels, f.X, f.y, fit_with(vec({1, 1})), f.record_ids, f.ids, l); },
         "EBV prediction: 2 variance components for 2 kernels and the residual"},
        {[&](Logger& l) { getMultiComponentEBV_Simple(f.record_kernels, f.X.topRows(40), f.y, fit, l); },
         "EBV prediction: the fixed-effect design has 40 rows for 45 records"},
        {[&](Logger& l) { getMultiComponentEBV_Simple({f.complete[0]}, f.X, f.y, fit_with(vec({1, 1})), l); },
         "Kinship 0 has wrong dimensions"},
        {[&](Logger& l) { getMultiComponentEBV_FlexibleIncidence(f.complete, f.record_kernels, f.X, f.y, fit, {f.record_ids}, f.ids, l); },
         "Flexible-incidence EBV input size mismatch"},
        {[&](Logger& l) { getMultiComponentEBV_FlexibleIncidence(f.complete, f.record_kernels, f.X, f.y, fit, {f.record_ids, {"id1"}}, f.ids, l); },
         "Component incidence IDs do not match phenotype rows for component 2"},
        {[&](Logger& l) { getMultiComponentEBV_FlexibleIncidence(f.complete, f.record_kernels, f.X, f.y, fit, {f.record_ids, bad_dam}, f.ids, l); },
         "Effect incidence ID not found in complete kinship IDs: nobody"},
    };
    for (const Case& c : cases) {
        TempLog t;
        try {
            c.call(t.log);
            // ADD_FAILURE does not end the test, so the remaining cases still run after one that
            // failed to throw.
            ADD_FAILURE() << "no error for: " << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // V that cannot be factorised is a numerical failure.
    TempLog t;
    // With both kernel variances at zero only the residual part of V is left, and it is negative,
    // so V is not positive definite. Its size follows s^2 and hence the units of the trait.
    const Eigen::VectorXd nan_free_singular = vec({0.0, 0.0, -1e-6 * residual_variance(f.X, f.y)});
    EXPECT_THROW(getMultiComponentEBV_Simple(f.record_kernels, f.X, f.y, fit_with(nan_free_singular), t.log),
                 NumericalFailure);
}

TEST(MultiComponentEbvFile, WritesOneLinePerIdAndChecksSizesFirst) {
    TempLog t;
    MultiComponentResult r;
    // 0.0000004 is below half of the last of six decimals and must print as 0.000000, not in
    // exponent form.
    r.component_ebv = {vec({0.5, -1.25}), vec({0.0000004, 2.0})};
    r.total_ebv = vec({0.5000004, 0.75});
    // The blank and the tab in the second name must both become underscores; a raw tab would split
    // that header cell and shift the columns against the rows.
    writeMultiComponentEBV(r, {"a1", "a2"}, {"A", "my kernel\t2"}, t.dir.file("R"), t.log);
    EXPECT_EQ(testutil::read_file(t.dir.file("R.ebv.total.txt")),
              "ID\tEBV_A\tEBV_my_kernel_2\tEBV_Total\n"
              "a1\t0.500000\t0.000000\t0.500000\n"
              "a2\t-1.250000\t2.000000\t0.750000\n");
    const std::string log = t.text();
    EXPECT_NE(log.find("📝 Writing Multi-Component Breeding Values\n"), std::string::npos);
    EXPECT_NE(log.find("Samples: 2\nComponents: 2\n\n   ✓ Component and total EBV → " + t.dir.file("R.ebv.total.txt") +
                       "\n\n✓ All breeding values saved successfully\n"),
              std::string::npos)
        << log;

    struct Case {
        std::vector<std::string> ids, names;
        std::string message;
    };
    // The result r has two components with two values each, so the first case is one name short
    // and the second one ID short.
    const std::vector<Case> cases = {
        {{"a1", "a2"}, {"A"}, "Component EBV count does not match component names"},
        {{"a1"}, {"A", "B"}, "Component EBV length does not match sample IDs"},
    };
    for (const Case& c : cases) {
        try {
            writeMultiComponentEBV(r, c.ids, c.names, t.dir.file("S"), t.log);
            ADD_FAILURE() << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        // A refused call must leave no file behind, so the sizes have to be checked before the
        // file is opened.
        EXPECT_FALSE(std::filesystem::exists(t.dir.file("S.ebv.total.txt")));
    }
    // The writer does not create missing folders; it throws with the full file name, and the same
    // message must also reach the log.
    const std::string missing_dir = t.dir.file("no/such/dir/R");
    try {
        writeMultiComponentEBV(r, {"a1", "a2"}, {"A", "B"}, missing_dir, t.log);
        ADD_FAILURE() << "no error for an unwritable path";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot open " + missing_dir + ".ebv.total.txt");
    }
    EXPECT_NE(t.text().find("❌ Error: Cannot open " + missing_dir + ".ebv.total.txt\n"), std::string::npos);
}

}  // namespace

}  // namespace quennix
