/*
 * Checks the dense evaluation through relations that must hold between runs, and through small
 * cases with a known answer. Model turns simulated records into a data set and then evaluates logL
 * or the score at a chosen theta. The relation tests change the records, map theta to match, and
 * compare two such models. The last two tests call the reader and the evaluation directly, to
 * reach the refused inputs and the ridge on the factor.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "reml_multi/exact_evaluation.h"
#include "reml_reference.h"
#include "rr_fixture.h"
#include "testday/dense_rr_evaluation.h"
#include "testday/dense_rr_score.h"
#include "testday/rr_theta.h"
#include "testday/test_day_data.h"

namespace quennix {

namespace {

using rrfix::rel;
using rrfix::Simulated;

// One data set with its record kinship. The constructor writes the file, reads it and builds Kr
// from the result, in that order. Both methods evaluate afresh at the theta they are given, so
// calls do not depend on one another.
struct Model {
    testutil::TempDir dir;
    DenseTestDayRRData data;
    Eigen::MatrixXd Kr;

    Model(const Simulated& s, const std::string& text, int b, const std::vector<double>& breaks = {}) {
        testutil::write_file(dir.file("td.txt"), text);
        std::ostringstream quiet;
        data = read_test_day_rr_dense_data(dir.file("td.txt"), s.ids, 1, 2, 3, {3}, {4}, b - 1, breaks, quiet);
        Kr = build_rr_record_kinship(s.A, data);
    }
    double logL(const Eigen::VectorXd& theta) const {
        const TestDayRRDenseEval e = eval_test_day_rr_dense(data, Kr, theta);
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot
        // stand in a function that returns one.
        EXPECT_TRUE(e.ok);
        return e.logL;
    }
    Eigen::VectorXd score(const Eigen::VectorXd& theta) const {
        // The score is taken from an evaluation at the very same theta; one made at another theta
        // would be refused.
        const TestDayRRDenseEval e = eval_test_day_rr_dense(data, Kr, theta);
        Eigen::VectorXd s;
        Eigen::MatrixXd AI;
        EXPECT_TRUE(compute_score_ai_test_day_rr_dense(data, Kr, theta, e, s, AI));
        return s;
    }
};

Eigen::VectorXd theta_of(std::initializer_list<double> values) {
    Eigen::VectorXd t(static_cast<Eigen::Index>(values.size()));
    Eigen::Index i = 0;
    for (double v : values) t[i++] = v;
    return t;
}

TEST(DenseRRMetamorphic, OrderZeroIsTheTwoKernelModel) {
    // b = 1: V = Ka Kr + Kpe Gr + s I, the multi-component exact evaluation on
    // the kernels [Z K Z', Z Z'] with sigma = (Ka, Kpe, s).
    const Simulated s = rrfix::simulate(40, 150, 6, 4602);
    const Model m(s, rrfix::file_text(s), 1);
    const Eigen::Index n = m.data.n_records;
    // Gr(i, j) is 1 when records i and j belong to the same animal and 0 otherwise; the comparison
    // converts to a double.
    Eigen::MatrixXd Gr(n, n);
    for (Eigen::Index i = 0; i < n; ++i)
        for (Eigen::Index j = 0; j < n; ++j)
            Gr(i, j) = m.data.record_animal[static_cast<std::size_t>(i)] == m.data.record_animal[static_cast<std::size_t>(j)];
    const std::vector<Eigen::MatrixXd> kernels = {m.Kr, Gr};
    const auto multi_logL = [&](const Eigen::VectorXd& theta) {
        // The first two entries are logs of factor elements, so their variances are exp(2 theta);
        // the third is already a log variance. For {0.1, -0.3, 0.5} this gives about 1.221, 0.549
        // and 1.649.
        const Eigen::Vector3d sigma(std::exp(2 * theta[0]), std::exp(2 * theta[1]), std::exp(theta[2]));
        const auto e = eval_multi_reml_exact(kernels, m.data.X, m.data.y, sigma, false);
        EXPECT_TRUE(e.ok);
        return e.logL;
    };
    const std::vector<std::pair<Eigen::VectorXd, Eigen::VectorXd>> pairs = {
        {theta_of({0.1, -0.3, 0.5}), theta_of({-0.4, 0.2, 0.9})},
        {theta_of({0.7, 0.7, -1.0}), theta_of({-1.5, -2.0, 1.2})},
    };
    for (const auto& pr : pairs) {
        // Both sides are differences between two thetas, so a constant offset between the two
        // likelihood definitions cancels.
        const double ours = m.logL(pr.first) - m.logL(pr.second);
        const double theirs = multi_logL(pr.first) - multi_logL(pr.second);
        EXPECT_LT(std::abs(ours - theirs), 1e-9 * std::max(1.0, std::abs(m.logL(pr.first)))) << ours << " vs " << theirs;
    }
}

TEST(DenseRRMetamorphic, RecordOrderDoesNotMatter) {
    const Simulated s = rrfix::simulate(40, 150, 6, 4603);
    std::vector<int> order(150);
    // 37 shares no factor with 150, so every index turns up once: 0 goes to 11, 1 to 48, 4 to 9.
    for (int i = 0; i < 150; ++i) order[static_cast<std::size_t>(i)] = (i * 37 + 11) % 150;  // a permutation
    const std::vector<double> breaks = {100, 210};
    const Model a(s, rrfix::file_text(s), 3, breaks), b(s, rrfix::file_text(s, order), 3, breaks);
    testped::FixtureDraws draws(5);
    // Three coefficients and three classes give 12 + 3 = 15 entries.
    Eigen::VectorXd theta(rr_theta_size(3, 3));
    for (Eigen::Index t = 0; t < theta.size(); ++t) theta[t] = 0.3 * draws.normal();
    EXPECT_LT(rel(a.logL(theta), b.logL(theta)), 1e-10);
    const Eigen::VectorXd sa = a.score(theta), sb = b.score(theta);
    for (Eigen::Index t = 0; t < theta.size(); ++t) EXPECT_LT(rel(sa[t], sb[t]), 1e-8) << t;
}

TEST(DenseRRMetamorphic, MirroredDimWithOddRowsFlipped) {
    // x -> -x turns P_k into (-1)^k P_k, so Ka -> S Ka S with S = diag((-1)^k):
    // the factor entry (i, j) changes sign when i + j is odd.
    Simulated s = rrfix::simulate(40, 150, 6, 4604);
    Simulated mirrored = s;
    double lo = 1e9, hi = -1e9;
    for (const auto& r : s.records) lo = std::min(lo, r.dim), hi = std::max(hi, r.dim);
    // Reflecting about the middle keeps the observed range, so the scaled DIM changes sign
    // exactly. With a range of 10 to 300, day 50 becomes 260 and x goes from about -0.724 to
    // 0.724.
    for (auto& r : mirrored.records) r.dim = lo + hi - r.dim;
    // Starts at 2, since with one coefficient there is no entry to flip.
    for (int b = 2; b <= 4; ++b) {
        // No breaks are given: with a single residual class, mirroring a record cannot move it to
        // another residual variance.
        const Model a(s, rrfix::file_text(s), b), m(mirrored, rrfix::file_text(mirrored), b);
        testped::FixtureDraws draws(static_cast<std::uint64_t>(b));
        Eigen::VectorXd theta(rr_theta_size(b, 1)), flipped;
        for (Eigen::Index t = 0; t < theta.size(); ++t) theta[t] = 0.4 * draws.normal();
        flipped = theta;
        const int block = rr_factor_block_size(b);
        // The two blocks are the factors of Ka and Kpe, each packed by rows of the lower triangle.
        // For b = 3 the entries run (0,0), (1,0), (1,1), (2,0), (2,1), (2,2), so positions 1 and 4
        // flip. The log diagonals stay, and so does the residual entry after the blocks.
        for (int blk = 0; blk < 2; ++blk)
            for (int i = 0, t = blk * block; i < b; ++i)
                for (int j = 0; j <= i; ++j, ++t)
                    if ((i + j) % 2 == 1) flipped[t] = -theta[t];
        EXPECT_LT(rel(m.logL(flipped), a.logL(theta)), 1e-10) << "b = " << b;
        const Eigen::VectorXd sa = a.score(theta), sm = m.score(flipped);
        for (Eigen::Index t = 0; t < theta.size(); ++t) {
            // By the chain rule, the slope along a flipped entry changes sign with it.
            const double sign = flipped[t] == theta[t] ? 1.0 : -1.0;
            EXPECT_LT(rel(sm[t], sign * sa[t]), 1e-8) << "b = " << b << ", entry " << t;
        }
    }
}

TEST(DenseRRMetamorphic, UnitsOfTheTrait) {
    // y -> c y with every variance times c^2: logL shifts by -(n - p) log c; the
    // score by a log entry stays, by a factor element (which scales by c) it
    // is divided by c.
    const Simulated s = rrfix::simulate(40, 150, 6, 4605);
    const std::vector<double> breaks = {150};
    const Model base(s, rrfix::file_text(s), 3, breaks);
    testped::FixtureDraws draws(9);
    Eigen::VectorXd theta(rr_theta_size(3, 2));
    for (Eigen::Index t = 0; t < theta.size(); ++t) theta[t] = 0.3 * draws.normal();
    for (double c : {1000.0, 0.001}) {
        Simulated scaled = s;
        for (auto& r : scaled.records) r.y *= c;
        const Model m(scaled, rrfix::file_text(scaled), 3, breaks);
        Eigen::VectorXd th = theta;
        // Marks which entries are logarithms, because the expected score differs between the two
        // kinds.
        std::vector<bool> log_entry(static_cast<std::size_t>(theta.size()), true);
        const int block = rr_factor_block_size(3);
        for (int blk = 0; blk < 2; ++blk)
            for (int i = 0, t = blk * block; i < 3; ++i)
                for (int j = 0; j <= i; ++j, ++t) {
                    if (i == j) {
                        // The factor scales by c and its square by c^2, so a log diagonal moves by
                        // log c, about 6.908 for c = 1000.
                        th[t] += std::log(c);
                    } else {
                        th[t] *= c;
                        log_entry[static_cast<std::size_t>(t)] = false;
                    }
                }
        // The residual entries are logs of variances, not of factor elements, so they move by
        // twice log c. With b = 3 they start at position 12.
        for (Eigen::Index t = 2 * block; t < th.size(); ++t) th[t] += 2.0 * std::log(c);
        const double n_minus_p = static_cast<double>(base.data.n_records - base.data.n_fixed);
        EXPECT_NEAR(m.logL(th) - base.logL(theta), -n_minus_p * std::log(c), 1e-10 * std::abs(base.logL(theta)))
            << "c = " << c;
        const Eigen::VectorXd s0 = base.score(theta), s1 = m.score(th);
        for (Eigen::Index t = 0; t < th.size(); ++t) {
            const double expected = log_entry[static_cast<std::size_t>(t)] ? s0[t] : s0[t] / c;
            // For c = 0.001 the factor scores grow a thousandfold, so the tolerance is widened by
            // 1 / c; for c = 1000 it stays as it is.
            EXPECT_LT(std::abs(s1[t] - expected), 1e-8 * std::max(1.0, std::abs(s0[t])) / std::min(1.0, c))
                << "c = " << c << ", entry " << t;
        }
    }
}

TEST(DenseRREvaluation, SmallCasesAndFailures) {
    // b = 1, C = 1, distinct animals, K = I: V = (ga^2 + gp^2 + s) I, and
    // logL = -(n log v + log(n / v) + y'Py) / 2 with y'Py = sum (y - mean)^2 / v.
    const int n = 6;
    Simulated s;
    s.A = Eigen::MatrixXd::Identity(n, n);
    for (int i = 0; i < n; ++i) {
        s.ids.push_back("A" + std::to_string(i));
        // The yields are 3, 3.5, 5, 7.5, 11 and 15.5 with mean 45.5 / 6, one record for each
        // animal, so that no two records covary.
        s.records.push_back({i, 10.0 + 40.0 * i, 3.0 + i * i * 0.5, "H1", 1.0});
    }
    testutil::TempDir dir;
    testutil::write_file(dir.file("td.txt"), rrfix::file_text(s));
    std::ostringstream quiet;
    const DenseTestDayRRData d = read_test_day_rr_dense_data(dir.file("td.txt"), s.ids, 1, 2, -1, {}, {}, 0, {}, quiet);
    const Eigen::MatrixXd Kr = build_rr_record_kinship(s.A, d);
    // v = 2.25 + 0.25 + 2 = 4.5.
    const double ga = 1.5, gp = 0.5, sr = 2.0, v = ga * ga + gp * gp + sr;
    const TestDayRRDenseEval e = eval_test_day_rr_dense(d, Kr, theta_of({std::log(ga), std::log(gp), std::log(sr)}));
    ASSERT_TRUE(e.ok);
    EXPECT_TRUE(e.V().isApprox(v * Eigen::MatrixXd::Identity(n, n), 1e-15));
    const double ss = (d.y.array() - d.y.mean()).square().sum();
    // The terms are about 9.024, 0.288 and 26.380, so logL is near -17.846. There is no 2 pi term
    // in it.
    EXPECT_NEAR(e.logL, -0.5 * (n * std::log(v) + std::log(n / v) + ss / v), 1e-12);
    EXPECT_NEAR(e.beta[0], d.y.mean(), 1e-12);
    EXPECT_NEAR(e.mean_resid_var, sr, 1e-15);

    // Refused theta: the empty record.
    const Eigen::VectorXd bad[] = {theta_of({0, 0, 0, 0}), theta_of({0, NAN, 0}), theta_of({0, 0, -800})};
    for (const Eigen::VectorXd& th : bad) {
        const TestDayRRDenseEval f = eval_test_day_rr_dense(d, Kr, th);
        EXPECT_FALSE(f.ok);
        EXPECT_EQ(f.logL, -std::numeric_limits<double>::infinity());
        EXPECT_TRUE(std::isnan(f.mean_resid_var));
        EXPECT_EQ(f.V().size(), 0);
        EXPECT_EQ(f.Py.size(), 0);
        // The outputs are filled beforehand to show that a refused call leaves them untouched.
        Eigen::VectorXd score = Eigen::VectorXd::Constant(1, 7.0);
        Eigen::MatrixXd AI = Eigen::MatrixXd::Constant(1, 1, 7.0);
        EXPECT_FALSE(compute_score_ai_test_day_rr_dense(d, Kr, th, f, score, AI));
        EXPECT_EQ(score[0], 7.0);
        EXPECT_EQ(AI(0, 0), 7.0);
    }
    // A score asked at another theta than its evaluation's is refused.
    Eigen::VectorXd score;
    Eigen::MatrixXd AI;
    EXPECT_FALSE(compute_score_ai_test_day_rr_dense(d, Kr, theta_of({0, 0, 0}), e, score, AI));
    EXPECT_EQ(score.size(), 0);
}

TEST(DenseRREvaluation, RidgedFactorWhenTwoRecordsCoincide) {
    // Two records of one animal on the same DIM with a residual far below the
    // curve variances: V is singular to working precision. The factor takes a
    // ridge; the stored V carries none and is symmetric to the last bit, and
    // logL is that of V + ridge I.
    Simulated s;
    s.A = Eigen::MatrixXd::Identity(3, 3);
    s.ids = {"A0", "A1", "A2"};
    // The first two records share animal and DIM but not yield, so their rows of V differ only
    // through the residual.
    s.records = {{0, 10, 1.0, "H", 0}, {0, 10, 1.5, "H", 0}, {1, 100, 2.0, "H", 0}, {2, 200, 0.5, "H", 0},
                 {2, 300, 3.0, "H", 0}};
    testutil::TempDir dir;
    testutil::write_file(dir.file("td.txt"), rrfix::file_text(s));
    std::ostringstream quiet;
    const DenseTestDayRRData d = read_test_day_rr_dense_data(dir.file("td.txt"), s.ids, 1, 2, -1, {}, {}, 1, {}, quiet);
    const Eigen::MatrixXd Kr = build_rr_record_kinship(s.A, d);
    // The layout is three entries for Ka, three for Kpe and one log residual variance. exp(-40) is
    // about 4e-18, which is lost when added to entries of order one.
    const Eigen::VectorXd theta = theta_of({0, 0.3, 0, 0, -0.2, 0, -40});
    const TestDayRRDenseEval e = eval_test_day_rr_dense(d, Kr, theta);
    ASSERT_TRUE(e.ok);
    EXPECT_GT(e.jitter_V, 0.0);
    EXPECT_TRUE(e.V() == e.V().transpose());
    const rrfix::ModelInputs in = rrfix::model_inputs(s.records, d.X, 2, {}, s);
    const Eigen::MatrixXd V_ref = rrfix::dense_V(in, rrfix::covariances(theta, 2, 1));
    EXPECT_LT((e.V() - V_ref).cwiseAbs().maxCoeff(), 1e-14);
    const Eigen::MatrixXd ridged = V_ref + e.jitter_V * Eigen::MatrixXd::Identity(5, 5);
    // The ridged V goes in as the only kernel with weight 1 and residual 0, so the reference adds
    // nothing more to it.
    const reference::DenseReml r = reference::dense_reml(std::vector<Eigen::MatrixXd>{ridged}, d.X,
                                                         d.y, Eigen::Vector2d(1.0, 0.0));
    // Looser than elsewhere, since a nearly singular V magnifies rounding differences between the
    // two computations.
    EXPECT_LT(rel(e.logL, r.logL), 1e-6) << e.logL << " vs " << r.logL;
}

}  // namespace

}  // namespace quennix
