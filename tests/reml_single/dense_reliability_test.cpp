// PEV and reliabilities of the dense single-trait breeding values: the two exact
// routes against the diagonal of the dense inverse of Henderson's equations, the
// reliability formula, the size rule and the route selection with their lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/run_log.h"
#include "numerics/random_draws.h"
#include "reml_single/blup_reference.h"
#include "reml_single/dense_reliability.h"
#include "reml_single/dense_single_result.h"
#include "reml_single/reml_fixture.h"
#include "test_util.h"

namespace quennix {

namespace {

// Pairs a log file with a way to read just its fresh lines. seen_ holds the length of the log at
// the last read: if 40 bytes had been read, the next call returns the text from byte 40 on.
class DenseReliabilityTest : public ::testing::Test {
protected:
    Logger& log() { return log_; }
    // What was logged since the last call.
    std::string new_log_text() {
        log_.stream.flush();
        const std::string all = testutil::read_file(dir_.file("run.log"));
        std::string fresh = all.substr(seen_);
        seen_ = all.size();
        return fresh;
    }
    testutil::TempDir dir_;
    Logger log_{dir_.file("run.log")};
    std::size_t seen_ = 0;
};

// Record r belongs to the animal in row idx[r] of K and takes row r of X, so idx and X have the
// same length, while K may hold animals without records.
struct Problem {
    Eigen::MatrixXd K;
    std::vector<int> idx;
    Eigen::MatrixXd X;
};

// Asking for 30 records among 50 animals gives 31, since one animal is repeated after the shuffle.
// X is sized after that, and the repeated record gets the same covariate row as the first one.
Problem reliability_problem(int n, int records, std::uint64_t seed) {
    const remltest::RemlData d = remltest::simulate(n, 2, 0.5, 0.5, seed);
    Problem pr{d.K, bluptest::shuffled_rows(n, records, seed + 1), Eigen::MatrixXd()};
    pr.idx.push_back(pr.idx[1]);  // one animal with two records
    pr.X.resize(static_cast<Eigen::Index>(pr.idx.size()), 2);
    for (std::size_t r = 0; r < pr.idx.size(); ++r) pr.X.row(static_cast<Eigen::Index>(r)) = d.X.row(pr.idx[r]);
    return pr;
}

// PEV_i = sigma_e2 C^-1(p+i, p+i) from Henderson's coefficient matrix.
Eigen::VectorXd reference_pev(const Problem& pr, double h2, double sigma_e2) {
    // The coefficient matrix does not depend on the phenotypes, so zeros will do. With 2 fixed
    // effects and 50 animals it has 52 rows, and taking the last 50 drops the fixed-effect part of
    // the diagonal.
    const Eigen::VectorXd y = Eigen::VectorXd::Zero(pr.X.rows());
    const bluptest::Blup ref = bluptest::henderson(pr.K, pr.idx, pr.X, y, h2);
    return ref.c_inverse.diagonal().tail(pr.K.rows()) * sigma_e2;
}

TEST(ReliabilityFromPev, ClampsToTheUnitIntervalAndKeepsFailuresVisible) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double pev, variance, expected;
    };
    // The expected value is 1 - pev / variance cut to [0, 1]: 0.5 and 2.0 give 0.75, 2.0 and 1.0
    // give -1 and so 0, and -0.1 and 1.0 give 1.1 and so 1. A NaN in either argument or a variance
    // of 0 has to come out as NaN instead of being clamped into a plausible reliability.
    const Case cases[] = {{0.25, 1.0, 0.75}, {1.0, 1.0, 0.0}, {2.0, 1.0, 0.0},  {0.0, 1.0, 1.0},
                          {-0.1, 1.0, 1.0},  {0.5, 2.0, 0.75}, {nan, 1.0, nan}, {0.5, 0.0, nan},
                          {0.5, nan, nan}};
    for (const Case& c : cases) {
        const double got = reliability_from_pev(c.pev, c.variance);
        if (std::isnan(c.expected))
            EXPECT_TRUE(std::isnan(got)) << c.pev << " / " << c.variance;
        else
            EXPECT_DOUBLE_EQ(got, c.expected) << c.pev << " / " << c.variance;
    }
}

TEST_F(DenseReliabilityTest, BothExactRoutesGiveTheDiagonalOfTheInverseOfTheMixedModelEquations) {
    const Problem pr = reliability_problem(50, 30, 7);
    const double h2 = 0.35, sigma_e2 = 2.5, sigma_a2 = sigma_e2 * h2 / (1.0 - h2);
    const Eigen::VectorXd pev = reference_pev(pr, h2, sigma_e2);

    const ReliabilityStats full = computeDenseSingleReliabilityFullMME(pr.K, pr.idx, pr.X, h2, sigma_e2, log());
    ASSERT_TRUE(full.valid);
    EXPECT_LT((full.pev - pev).cwiseAbs().maxCoeff(), 1e-8 * pev.maxCoeff());
    EXPECT_NE(new_log_text().find("   ✓ Reliability calculated for 50 EBV records.\n"), std::string::npos);

    // The block size may change how the work is split but not the PEV. The logged size shows the
    // range kept: 4 is raised to 8, 16 is used as given and 5000 is lowered to 2048.
    for (int block : {4, 16, 5000}) {
        const ReliabilityStats obs =
            computeDenseSingleReliabilityObservedExact(pr.K, pr.idx, pr.X, h2, sigma_e2, block, log());
        ASSERT_TRUE(obs.valid) << block;
        EXPECT_LT((obs.pev - pev).cwiseAbs().maxCoeff(), 1e-8 * pev.maxCoeff()) << block;
        const std::string shown = block == 4 ? "8" : block == 16 ? "16" : "2048";
        EXPECT_NE(new_log_text().find("   Block size: " + shown +
                                      "; source kernel precision: float64; reliability algebra uses float64.\n"),
                  std::string::npos);
        for (Eigen::Index i = 0; i < 50; ++i)  // measured against the animal's own prior variance
            EXPECT_NEAR(obs.reliability(i), std::max(0.0, 1.0 - pev(i) / (sigma_a2 * pr.K(i, i))), 1e-9);
    }
    for (Eigen::Index i = 0; i < 50; ++i)
        EXPECT_NEAR(full.reliability(i), std::max(0.0, 1.0 - pev(i) / (sigma_a2 * pr.K(i, i))), 1e-9);
    // The whole file is read here, because new_log_text has already moved past the lines of these
    // runs.
    EXPECT_NE(testutil::read_file(dir_.file("run.log"))
                  .find("   Reliability column: 1 - PEV / (sigma_a2 * K_ii), K_ii the animal's own diagonal of the "
                        "relationship matrix.\n"),
              std::string::npos);
}

// A genomic matrix centred on the sample's allele frequencies has diagonals near
// 0.36, not 1: both routes measure reliability against the animal's own prior
// variance sigma_a2 K_ii, so they agree, and animals without records and without
// relatives among the records (their rows zero off the diagonal) keep their prior
// variance as PEV and read reliability 0, whatever their K_ii.
TEST_F(DenseReliabilityTest, RoutesAgreeOnACentredGenomicMatrixAndAnAnimalWithoutInformationReadsZero) {
    const int genotyped = 30, markers = 200;
    std::mt19937_64 gen(11);
    Eigen::MatrixXd Z(genotyped, markers);
    for (int j = 0; j < markers; ++j) {
        const double freq = 0.1 + 0.8 * uniform01_from_bits(gen());
        for (int i = 0; i < genotyped; ++i)
            Z(i, j) = (uniform01_from_bits(gen()) < freq ? 1.0 : 0.0) + (uniform01_from_bits(gen()) < freq ? 1.0 : 0.0);
    }
    // Subtracting the marker means makes the columns of Z sum to zero, so G times a vector of ones
    // is zero and G is singular. The 0.01 added to the diagonal further down lifts that zero
    // eigenvalue and brings the mean diagonal from 0.35 to 0.36.
    Z.rowwise() -= Z.colwise().mean();
    const Eigen::MatrixXd G = Z * Z.transpose();
    Eigen::MatrixXd K = Eigen::MatrixXd::Zero(genotyped + 2, genotyped + 2);
    K.topLeftCorner(genotyped, genotyped) = G * (0.35 / G.diagonal().mean());
    K.diagonal().head(genotyped).array() += 0.01;  // the centred matrix alone is singular
    // Two animals are added with no tie to the others: their rows stay zero off the diagonal, and
    // idx is drawn from the first 30 alone. Their diagonals are not 1, so a reliability measured
    // against sigma_a2 without K_ii would be caught: the first would read 1 - 0.4 = 0.6 instead of
    // 0.
    K(genotyped, genotyped) = 0.4;
    K(genotyped + 1, genotyped + 1) = 1.3;
    ASSERT_LT(K.diagonal().head(genotyped).mean(), 0.5);
    ASSERT_GT(K.diagonal().head(genotyped).mean(), 0.25);

    const std::vector<int> idx = bluptest::shuffled_rows(genotyped, 20, 12);
    const Eigen::MatrixXd X = Eigen::MatrixXd::Ones(static_cast<Eigen::Index>(idx.size()), 1);
    const double h2 = 0.4, sigma_e2 = 1.5, sigma_a2 = sigma_e2 * h2 / (1.0 - h2);
    const ReliabilityStats full = computeDenseSingleReliabilityFullMME(K, idx, X, h2, sigma_e2, log());
    const ReliabilityStats obs = computeDenseSingleReliabilityObservedExact(K, idx, X, h2, sigma_e2, 8, log());
    ASSERT_TRUE(full.valid && obs.valid);
    EXPECT_LT((full.reliability - obs.reliability).cwiseAbs().maxCoeff(), 1e-9);
    EXPECT_GT(full.reliability.head(genotyped).maxCoeff(), 0.1);  // the comparison is not all zeros
    // sigma_a2 is 1.5 * 0.4 / 0.6 = 1, so the expected PEVs are 0.4 and 1.3, equal to the prior
    // variances of the two animals, which gives reliability 0.
    for (const ReliabilityStats* s : {&full, &obs}) {
        for (int a : {genotyped, genotyped + 1}) {
            EXPECT_NEAR(s->pev(a), sigma_a2 * K(a, a), 1e-10) << a;
            EXPECT_NEAR(s->reliability(a), 0.0, 1e-12) << a;
        }
    }
}

TEST_F(DenseReliabilityTest, RefusalsGiveAnInvalidRecordWithoutALine) {
    const Problem pr = reliability_problem(12, 8, 3);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        double h2, sigma_e2;
        std::vector<int> idx;
    };
    std::vector<int> outside = pr.idx;
    outside[2] = 12;
    const Case cases[] = {{"h2 = 0", 0.0, 1.0, pr.idx},    {"h2 = 1", 1.0, 1.0, pr.idx},
                          {"h2 NaN", nan, 1.0, pr.idx},    {"sigma_e2 = 0", 0.5, 0.0, pr.idx},
                          {"sigma_e2 NaN", 0.5, nan, pr.idx}, {"record outside K", 0.5, 1.0, outside}};
    for (const Case& c : cases) {
        // A refusal must be readable from valid alone, on both routes. Nothing is logged, so a
        // caller that wants the user to know has to say so itself.
        EXPECT_FALSE(computeDenseSingleReliabilityFullMME(pr.K, c.idx, pr.X, c.h2, c.sigma_e2, log()).valid)
            << c.what;
        EXPECT_FALSE(computeDenseSingleReliabilityObservedExact(pr.K, c.idx, pr.X, c.h2, c.sigma_e2, 8, log()).valid)
            << c.what;
        EXPECT_EQ(new_log_text(), "") << c.what;
    }
}

// K = Q diag(ev) Q' with a random orthogonal Q.
Eigen::MatrixXd with_eigenvalues(const Eigen::VectorXd& ev, std::uint64_t seed) {
    const Eigen::Index n = ev.size();
    std::mt19937_64 gen(seed);
    Eigen::MatrixXd G(n, n);
    for (Eigen::Index j = 0; j < n; ++j)
        for (Eigen::Index i = 0; i < n; ++i) G(i, j) = static_cast<double>(gen() >> 11) / 9007199254740992.0 - 0.5;
    const Eigen::MatrixXd Q = Eigen::HouseholderQR<Eigen::MatrixXd>(G).householderQ();
    Eigen::MatrixXd K = Q * ev.asDiagonal() * Q.transpose();
    // Rounding can leave the product slightly unsymmetric; averaging it with its transpose makes
    // the two triangles equal.
    return 0.5 * (K + K.transpose());
}

// A kinship just short of positive definite is inverted with the first ridge that
// works (1e-6 here), after one warning line naming it.
TEST_F(DenseReliabilityTest, KinshipThatNeedsARidgeIsInvertedWithTheFirstRidgeThatWorks) {
    Eigen::VectorXd ev = Eigen::VectorXd::LinSpaced(16, 0.2, 2.0);
    // Adding 1e-6 turns the smallest eigenvalue from -5e-7 into 5e-7, just enough for positive
    // definiteness. The inverse then has an eigenvalue near 2e6, so the difference below is judged
    // relative to the largest entry.
    ev(0) = -5e-7;
    const Eigen::MatrixXd K = with_eigenvalues(ev, 4);
    Eigen::MatrixXd Kinv;
    ASSERT_TRUE(invert_dense_symmetric_matrix(K, Kinv, log(), "Kinship"));
    EXPECT_EQ(new_log_text(), "   ⚠️  Kinship LDLT inversion failed; trying ridge-stabilized inversion.\n");
    Eigen::MatrixXd ridged = K;
    ridged.diagonal().array() += 1e-6;
    const Eigen::MatrixXd expected = ridged.inverse();
    EXPECT_LT((Kinv - expected).cwiseAbs().maxCoeff(), 1e-6 * expected.cwiseAbs().maxCoeff());

    Eigen::VectorXd hopeless = ev;
    // An eigenvalue of -0.5 is out of reach of the ridges tried, so the call returns false. It
    // still logs the one warning, under the label the caller passed, and adds no line about the
    // final failure.
    hopeless(0) = -0.5;
    EXPECT_FALSE(invert_dense_symmetric_matrix(with_eigenvalues(hopeless, 4), Kinv, log(), "Dense MME LHS"));
    EXPECT_EQ(new_log_text(), "   ⚠️  Dense MME LHS LDLT inversion failed; trying ridge-stabilized inversion.\n");
}

// K_obs + lambda I with an eigenvalue of -5e-10 fails plainly and with 1e-10, and
// factorises with 1e-9.
TEST_F(DenseReliabilityTest, ObservedSystemThatNeedsJitterSaysWhichJitterItTook) {
    const double h2 = 0.5;  // lambda = 1
    Eigen::VectorXd ev = Eigen::VectorXd::LinSpaced(10, 0.3, 1.5);
    // With lambda = (1 - 0.5) / 0.5 = 1 the smallest eigenvalue of the system is -5e-10. A jitter
    // of 1e-10 leaves it at -4e-10, still negative, and 1e-9 brings it to 5e-10.
    ev(0) = -1.0 - 5e-10;
    const Eigen::MatrixXd K = with_eigenvalues(ev, 6);
    std::vector<int> idx(10);
    for (int i = 0; i < 10; ++i) idx[static_cast<std::size_t>(i)] = i;
    const Eigen::MatrixXd X = Eigen::MatrixXd::Ones(10, 1);
    computeDenseSingleReliabilityObservedExact(K, idx, X, h2, 1.0, 8, log());
    EXPECT_NE(new_log_text().find("   Applied diagonal jitter to observed-space system: 1.000e-09\n"),
              std::string::npos);

    const Problem pr = reliability_problem(12, 8, 3);
    ASSERT_TRUE(computeDenseSingleReliabilityObservedExact(pr.K, pr.idx, pr.X, h2, 1.0, 8, log()).valid);
    EXPECT_EQ(new_log_text().find("Applied diagonal jitter"), std::string::npos);
}

// A PEV that is not a number (here from a NaN relationship with an animal without
// records) never reads as reliability 1: the record is invalid and says why.
TEST_F(DenseReliabilityTest, PevThatIsNotANumberInvalidatesTheRecord) {
    Problem pr = reliability_problem(12, 6, 5);
    int unrecorded = 0;
    while (std::find(pr.idx.begin(), pr.idx.end(), unrecorded) != pr.idx.end()) ++unrecorded;
    // The NaN sits between a recorded and an unrecorded animal, so the block of K among the
    // recorded animals stays finite and can be factorised. It reaches the PEV of that one
    // unrecorded animal, hence the count of 1 in the message.
    pr.K(pr.idx[0], unrecorded) = pr.K(unrecorded, pr.idx[0]) = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(computeDenseSingleReliabilityObservedExact(pr.K, pr.idx, pr.X, 0.5, 1.0, 8, log()).valid);
    EXPECT_NE(new_log_text().find("   ⚠️  Reliability skipped: 1 prediction error variances are not numbers.\n"),
              std::string::npos);
}

TEST_F(DenseReliabilityTest, SizeRuleAndItsWarning) {
    // With one fixed effect 11999 animals pass and 12000 do not. The last argument decides whether
    // a refusal is explained in the log; the answer is the same either way.
    EXPECT_TRUE(dense_single_exact_reliability_feasible(11999, 1, log(), true));
    EXPECT_EQ(new_log_text(), "");
    EXPECT_FALSE(dense_single_exact_reliability_feasible(12000, 1, log(), false));
    EXPECT_EQ(new_log_text(), "");
    EXPECT_FALSE(dense_single_exact_reliability_feasible(12000, 1, log(), true));
    // The figures follow from 8 bytes a value: 12000 * 12000 * 8 / 2^30 = 1.073 GiB. The equations
    // add a row for each fixed effect, hence 12001. With 20000 animals and 5 effects the two sizes
    // part in the third decimal, 2.980 against 2.982.
    EXPECT_EQ(new_log_text(),
              "⚠️  Dense single-trait exact PEV/Reliability skipped for this run.\n"
              "   Reason: exact dense reliability would invert K (12000 x 12000) and the full MME LHS (12001 x "
              "12001).\n"
              "   Memory scale: one K/Kinv matrix ≈ 1.073 GiB; one MME inverse matrix ≈ 1.073 GiB, with several "
              "such matrices materialized.\n"
              "   Time scale is O(n^3); EBV is still written, but SE/PEV/Reliability columns are omitted.\n"
              "   For large-scale reliability, prefer --MME with Ainv/Hinv or a dedicated approximate PEV method.\n");
    EXPECT_FALSE(dense_single_exact_reliability_feasible(20000, 5, log(), true));
    EXPECT_NE(new_log_text().find("one K/Kinv matrix ≈ 2.980 GiB; one MME inverse matrix ≈ 2.982 GiB"),
              std::string::npos);
}

// Without a fit the scale handed in is the REML residual variance at the given h2.
TEST_F(DenseReliabilityTest, PevScaleIsTheRemlResidualVarianceWhenThereIsOne) {
    EXPECT_EQ(dense_single_reliability_sigma2_e(DENSE_SINGLE_NO_FIT, 0.75, log()), 0.75);
    EXPECT_EQ(new_log_text(),
              "   PEV scale: no REML fit; using the REML residual variance at the given h2, sigma_e2=0.75\n");
    // A fit takes precedence: its residual variance 1.25 is used although 0.75 is handed in.
    const DenseSingleVarianceRecord fit = make_dense_single_variance_record(true, 0.4, 1.25, 0.1, 0.1, 0.05, 4);
    EXPECT_EQ(dense_single_reliability_sigma2_e(fit, 0.75, log()), 1.25);
    EXPECT_EQ(new_log_text(), "   PEV scale: using REML residual variance sigma_e2=1.25\n");
}

TEST_F(DenseReliabilityTest, RouteFollowsTheMethodAndTheSizeRule) {
    using R = DenseReliabilityRoute;
    const std::string promote =
        "   Exact full-MME reliability requires float64 matrices; promoting float32 GRM to float64 for this small "
        "run.\n";
    const std::string too_large =
        "⚠️  --dense-reliability-method full-mme was requested, but full dense MME inverse is too large.\n"
        "   Use --dense-reliability-method observed-exact to force the large-sample exact block algorithm.\n";
    // The hint shows 8 although the test passes a block size of 4, so it names the size after it
    // has been raised to the lower limit.
    const std::string hint =
        "   Auto mode did not start the heavier observed-space exact path automatically.\n"
        "   To force exact reliability for this dense large-sample run, add:\n"
        "     --dense-reliability-method observed-exact --reliability-block-size 8\n";
    struct Case {
        long long n;
        DenseReliabilityMethod method;
        bool single;
        R route;
        std::string lines;  // exact text, or for "..." only the end of it
    };
    // At 20000 animals a requested full-mme ends differently by precision: float32 gives NONE at
    // once, without a promotion to float64, while float64 keeps its route. A requested
    // observed-exact is not held to the size rule, as 50000 shows, and auto gives NONE instead of
    // switching to it.
    const Case cases[] = {
        {100, DENSE_REL_AUTO, false, R::FULL_MME, ""},
        {100, DENSE_REL_AUTO, true, R::FULL_MME, promote},
        {100, DENSE_REL_SKIP, false, R::NONE,
         "ℹ️  Dense single-trait reliability skipped by --dense-reliability-method skip.\n"},
        {100, DENSE_REL_OBSERVED_EXACT, true, R::OBSERVED_EXACT, ""},
        {50000, DENSE_REL_OBSERVED_EXACT, false, R::OBSERVED_EXACT, ""},
        {100, DENSE_REL_FULL_MME, true, R::FULL_MME, promote},
        {20000, DENSE_REL_FULL_MME, false, R::FULL_MME, ""},  // the route itself writes the size warning
        {20000, DENSE_REL_FULL_MME, true, R::NONE, too_large},
        {20000, DENSE_REL_AUTO, true, R::NONE, "..." + hint},
        {20000, DENSE_REL_AUTO, false, R::NONE, "..." + hint},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.n) + " " + dense_reliability_method_name(c.method) + (c.single ? " f32" : " f64"));
        EXPECT_EQ(choose_dense_reliability_route(c.n, 2, c.method, c.single, 4, log()), c.route);
        const std::string text = new_log_text();
        // The size warning in front of the hint is checked by its first line here; its full text
        // is compared in SizeRuleAndItsWarning. For the other cases the whole text has to match,
        // so an extra line fails the test.
        if (c.lines.rfind("...", 0) == 0) {
            const std::string tail = c.lines.substr(3);
            ASSERT_GE(text.size(), tail.size());
            EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
            EXPECT_EQ(text.rfind("⚠️  Dense single-trait exact PEV/Reliability skipped for this run.\n", 0), 0u);
        } else {
            EXPECT_EQ(text, c.lines);
        }
    }
}

// The selector on a single-precision K widens it for the full-MME route and gives
// the numbers of the double-precision run on the widened matrix.
TEST_F(DenseReliabilityTest, SelectorOnSinglePrecisionMatchesTheWidenedDoubleRun) {
    const Problem pr = reliability_problem(30, 20, 11);
    const Eigen::MatrixXf Kf = pr.K.cast<float>();
    // The reference is widened from Kf and not taken from pr.K: the cast to float has already
    // rounded the entries, and that difference could exceed the 1e-12 allowed below.
    const Eigen::MatrixXd widened = Kf.cast<double>();
    // With 30 animals auto takes the full-MME route, so the two settings cover both exact routes.
    for (DenseReliabilityMethod method : {DENSE_REL_AUTO, DENSE_REL_OBSERVED_EXACT}) {
        const ReliabilityStats f32 =
            computeDenseSingleReliabilitySelected(Kf, pr.idx, pr.X, 0.3, 1.5, method, 256, log());
        const ReliabilityStats f64 =
            computeDenseSingleReliabilitySelected(widened, pr.idx, pr.X, 0.3, 1.5, method, 256, log());
        ASSERT_TRUE(f32.valid && f64.valid);
        EXPECT_LT((f32.pev - f64.pev).cwiseAbs().maxCoeff(), 1e-12);
        EXPECT_LT((f32.reliability - f64.reliability).cwiseAbs().maxCoeff(), 1e-12);
    }
    EXPECT_FALSE(computeDenseSingleReliabilitySelected(Kf, pr.idx, pr.X, 0.3, 1.5, DENSE_REL_SKIP, 256, log()).valid);
}

}  // namespace

}  // namespace quennix
