/*
 * Tests REML with a low-rank kinship in three layers: the choice of rank and residual eigenvalue,
 * the likelihood with its derivatives at fixed variance pairs, and complete fits. Kinships with a
 * known spectrum are built by rotating chosen eigenvalues with a random orthogonal matrix, so the
 * expected rank and residual follow by arithmetic. Fixed-pair results are compared with dense and
 * eigenbasis formulas, and fits with the eigen fit and a separately computed optimum. Code that
 * writes to the run log goes through one helper, which returns the text for the message checks.
 * The last test changes process-wide thread counts and has to put them back.
 */
#include "reml_single/lowrank_reml.h"

#include <cblas.h>
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <vector>
#include <limits>
#include <string>

#include "reml_reference.h"
#include "numerics/random_draws.h"
#include "reml_single/dense_single_result.h"
#include "reml_single/eigen_basis.h"
#include "reml_single/eigen_reml.h"
#include "reml_single/lowrank_model.h"
#include "reml_single/lowrank_spectrum.h"
#include "reml_single/reml_fixture.h"
#include "test_util.h"

namespace quennix {

namespace {

// A random orthogonal matrix from the QR of a fixed-stream matrix.
Eigen::MatrixXd orthogonal(int n, std::uint64_t seed) {
    // The generator is seeded on each call, so one seed gives the same matrix every time.
    std::mt19937_64 gen(seed);
    Eigen::MatrixXd G(n, n);
    // Column by column: the loop order decides which draw lands in which entry, so swapping the
    // loops would change the matrix.
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) G(i, j) = uniform01_from_bits(gen()) - 0.5;
    // householderQ() is a lazy product of reflections; converting it to the return type forms the
    // full n x n matrix while the temporary QR still exists.
    return Eigen::HouseholderQR<Eigen::MatrixXd>(G).householderQ();
}

// Runs `body(log)` with a fresh run log and returns what the log received.
template <typename Body>
std::string logged(Body&& body) {
    // Declared outside the inner block because the directory must outlive the logger and still
    // exist when the file is read back.
    testutil::TempDir dir;
    {
        Logger log(dir.file("t.log"));
        // Console output of the body is captured and dropped. Google Test allows one stdout
        // capture at a time, so a body must not call logged() itself, and it must not let an
        // exception escape, or the capture would stay open for later tests.
        testing::internal::CaptureStdout();
        body(log);
        testing::internal::GetCapturedStdout();
        // Closed before the file is read, so that buffered text has reached it.
        log.close();
    }
    return testutil::read_file(dir.file("t.log"));
}

TEST(LowRankSpectrum, RawRankPlanFollowsThePilot) {
    struct Case {
        double pilot, target;
        int k0, max_rank;
        std::int64_t estimate;
        int margin;
        std::int64_t extra, raw;
    };
    // When the target is missed, the estimate scales the pilot rank by target / pilot and rounds
    // up: 300 * 0.95 / 0.8 = 356.25 gives 357, and with margin 500 the raw rank is 857. Such a raw
    // rank may exceed max_rank, as 1319 does against 800; in the rows where the pilot meets the
    // target, max_rank does cap it.
    const Case cases[] = {
        {0.95, 0.95, 300, 800, 0, 0, 0, 400},          // the target met: k0 + 100
        {0.99, 0.95, 300, 350, 0, 0, 0, 350},          // ... capped by max_rank
        {0.5, 0.95, 300, 5000, 570, 800, 1000, 2370},  // low pilot: the extra 1000
        {0.8, 0.95, 300, 5000, 357, 500, 0, 857},     // gap 0.15: margin 500; a pilot of exactly 0.8 adds nothing
        {0.55, 0.95, 300, 800, 519, 800, 0, 1319},     // gap 0.4: margin 800; max_rank below raw, no extra
        {0.9, 0.95, 250, 800, 264, 200, 0, 464},       // small gap: margin 200
        {1e-6, 0.95, 300, 800, 285000000, 800, 0, 285000800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pilot);
        const LowRankRawRankPlan plan = plan_lowrank_raw_rank(c.pilot, c.target, c.k0, c.max_rank);
        // Equality counts as met, which the first row checks with 0.95 against 0.95.
        EXPECT_EQ(plan.pilot_meets_target, c.pilot >= c.target);
        EXPECT_EQ(plan.estimate, c.estimate);
        EXPECT_EQ(plan.margin, c.margin);
        EXPECT_EQ(plan.extra, c.extra);
        EXPECT_EQ(plan.raw, c.raw);
    }
}

// K with a prescribed spectrum: the rank the rules give, counted directly
// from the eigenvalues, and the residual per-dimension eigenvalue.
TEST(LowRankSpectrum, PicksTheRankThatReachesTheTarget) {
    struct Case {
        const char* name;
        int n;
        double target;
        // A negative value means the test counts the rank itself; its sign also selects the
        // spectrum below.
        int expected_k;
        const char* expected_line;
    };
    // Two clusters: 250 eigenvalues of 1 and the rest 0.2. With n = 500 the
    // pilot of 300 explains 260/300 < 0.931, the extrapolated raw rank is
    // clamped to n, and the smallest prefix reaching 0.931 * 300 = 279.3 is
    // 250 + 147 eigenvalues. With the geometric spectrum the pilot already
    // meets the target.
    const Case cases[] = {
        {"two clusters", 500, 0.931, 397, "   ✓ Found k=397 achieves 93.13% (>= target)\n"},
        {"geometric", 320, 0.9, -1, "   ✓ Pilot ratio already meets target, using conservative raw_rank\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Eigen::VectorXd lambda(c.n);
        // Both spectra are in descending order, so the first k entries are the k largest, as the
        // prefix sums below require.
        for (int i = 0; i < c.n; ++i)
            lambda[i] = c.expected_k > 0 ? (i < 250 ? 1.0 : 0.2) : std::pow(0.98, i);
        const Eigen::MatrixXd Q = orthogonal(c.n, 31);
        // Rotation by an orthogonal Q leaves the eigenvalues as prescribed, so the trace of K is
        // the sum of lambda up to rounding.
        const Eigen::MatrixXd K = Q * lambda.asDiagonal() * Q.transpose();
        const double trace = lambda.sum();
        int k_expected = c.expected_k;
        if (k_expected < 0) {
            double cumulative = 0.0;
            // The count goes up after each addition, so the loop ends on the smallest prefix that
            // reaches the target. For 0.98^i with n = 320 and target 0.9, that is 114 eigenvalues.
            for (k_expected = 0; cumulative < c.target * trace;) cumulative += lambda[k_expected++];
        }
        LowRankSpectrum spectrum;
        const std::string log = logged([&](Logger& l) { spectrum = build_lowrank_spectrum(l, K, 2, c.target, 800); });
        EXPECT_EQ(spectrum.k, k_expected) << log;
        EXPECT_NE(log.find(c.expected_line), std::string::npos) << log;
        const double kept = lambda.head(k_expected).sum();
        EXPECT_NEAR(spectrum.lambda.sum(), kept, 1e-9 * kept);
        // The discarded part of the trace is spread evenly over the remaining dimensions. For the
        // two clusters this is (300 - 279.4) / (500 - 397) = 20.6 / 103 = 0.2.
        EXPECT_NEAR(spectrum.r, (trace - kept) / (c.n - k_expected), 1e-9);
        EXPECT_NEAR(spectrum.explained_percent, 100.0 * kept / trace, 1e-8);
        // Eigenvectors within the tied 0.2 cluster are not unique, so orthonormality is checked
        // instead of single columns.
        EXPECT_LT((spectrum.U.transpose() * spectrum.U - Eigen::MatrixXd::Identity(k_expected, k_expected)).norm(),
                  1e-10);
        EXPECT_NE(log.find("   ✓ Target ratio achieved!\n"), std::string::npos);
    }
}

TEST(LowRankSpectrum, ShortfallAtTheRankCapIsReportedAndTheFitGoesOn) {
    // A flat spectrum cannot reach 95% within max_rank 60 of n = 100.
    const int n = 100;
    const Eigen::MatrixXd Q = orthogonal(n, 32);
    // Q Q' is the identity up to rounding but not stored as an exact one; all eigenvalues are 1,
    // so 60 of 100 explain just 60%.
    const Eigen::MatrixXd K = Q * Q.transpose();
    LowRankSpectrum spectrum;
    const std::string log = logged([&](Logger& l) { spectrum = build_lowrank_spectrum(l, K, 1, 0.95, 60); });
    EXPECT_EQ(spectrum.k, 60);
    EXPECT_NEAR(spectrum.r, 40.0 / 40.0, 1e-9);
    EXPECT_NE(log.find("   Limited by --lowrank-maxrank = 60\n"), std::string::npos) << log;
    EXPECT_NE(log.find("   Proceeding with available eigenvalues...\n\n"), std::string::npos);
    EXPECT_NE(log.find("   ⚠️  Target ratio not achieved!\n"), std::string::npos);
}

TEST(LowRankSpectrum, RefusesAKinshipWithoutAPositiveFiniteTrace) {
    const double inf = std::numeric_limits<double>::infinity();
    for (double diagonal : {0.0, -1.0, inf, std::nan("")}) {
        SCOPED_TRACE(diagonal);
        // Zero and -1 scale the whole diagonal, giving traces 0 and -4. Infinity and NaN start
        // from the plain identity, since multiplying it by infinity would turn the off-diagonal
        // zeros into NaN.
        Eigen::MatrixXd K = Eigen::MatrixXd::Identity(4, 4) * (diagonal <= 0.0 ? diagonal : 1.0);
        // The negated test is also true for NaN, which a plain diagonal > 0.0 would leave out.
        if (!(diagonal <= 0.0)) K(2, 2) = diagonal;
        logged([&](Logger& l) {
            // Caught inside the body so that logged() still reaches the end of its stdout capture.
            try {
                build_lowrank_spectrum(l, K, 1, 0.9, 50);
                ADD_FAILURE() << "no error";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "kinship trace <= 0, invalid GRM");
            }
        });
    }
}

// The low-rank model against dense REML on K~ = U diag(lambda) U' + r I.
TEST(LowRankModel, MatchesDenseRemlOnTheApproximatedKinship) {
    const int n = 40, k = 10;
    const auto sim = remltest::simulate(n, 3, 0.6, 0.4, 41);
    const Eigen::MatrixXd U = orthogonal(n, 42).leftCols(k);
    Eigen::VectorXd lambda(k);
    for (int i = 0; i < k; ++i) lambda[i] = 3.0 / (1.0 + i);
    lambda[k - 1] = 0.0;  // a clamped eigenvalue
    const double r = 0.15;
    // Eigenvalues are lambda + r on the columns of U and r elsewhere: 3.15 at the top, and 0.15
    // both for the clamped column and for the 30 directions outside U.
    const Eigen::MatrixXd K_tilde = U * lambda.asDiagonal() * U.transpose() + r * Eigen::MatrixXd::Identity(n, n);

    // U, lambda, X and y are held by pointer, so these locals must stay alive and in place as long
    // as data is used.
    LowRankData data;
    data.floor = 1e-12;
    data.U = &U;
    data.lambda = &lambda;
    data.r = r;
    data.X = &sim.X;
    data.y = &sim.y;
    LowRankIteration iteration(data);
    for (const Eigen::Vector2d& point : {Eigen::Vector2d(0.5, 0.5), Eigen::Vector2d(1.7, 0.2)}) {
        const SpectralPoint got = iteration.evaluate(point[0], point[1]);
        const auto ref = reference::dense_reml(K_tilde, sim.X, sim.y, point[0], point[1], 1e-8);
        EXPECT_NEAR(got.logL, ref.logL, 1e-9 * std::abs(ref.logL));
        EXPECT_LT((got.score - ref.score).norm(), 1e-8 * ref.score.norm());
        EXPECT_LT((got.AI - ref.AI).norm(), 1e-8 * ref.AI.norm());
        double trial = 0.0;
        // The likelihood-only path must agree with the full evaluation, and more tightly than
        // either is held to the dense reference.
        ASSERT_TRUE(eval_reml_lowrank(data, point[0], point[1], trial));
        EXPECT_NEAR(trial, got.logL, 1e-11 * std::abs(got.logL));

        // V applied to the V^-1 operator's output returns its input.
        Eigen::VectorXd out;
        iteration.apply_Vinv(sim.y, out);
        const Eigen::MatrixXd V = point[0] * K_tilde + point[1] * Eigen::MatrixXd::Identity(n, n);
        EXPECT_LT((V * out - sim.y).norm(), 1e-10 * sim.y.norm());
        // apply_K multiplies by the approximated kinship, residual r included, not by the
        // simulated one.
        EXPECT_LT((iteration.apply_K(sim.y) - K_tilde * sim.y).norm(), 1e-12 * sim.y.norm());
    }
    // Refusals: a component below the floor; logL untouched. A component on
    // the floor (where a boundary fit holds it) is evaluated.
    data.floor = 0.3;
    for (const Eigen::Vector2d& point : {Eigen::Vector2d(0.29, 1.0), Eigen::Vector2d(1.0, 0.29)}) {
        // An arbitrary marker that shows whether a refused call wrote to its output.
        double logL = 7.0;
        EXPECT_FALSE(eval_reml_lowrank(data, point[0], point[1], logL));
        EXPECT_EQ(logL, 7.0);
    }
    double on_floor = 0.0;
    EXPECT_TRUE(eval_reml_lowrank(data, 1.0, 0.3, on_floor));
    EXPECT_NEAR(on_floor, reference::dense_reml(K_tilde, sim.X, sim.y, 1.0, 0.3, 1e-8).logL, 1e-9 * std::abs(on_floor));
}

// With k = n (r = 0) the low-rank model is the eigenbasis model.
TEST(LowRankModel, FullRankEqualsTheEigenbasisLikelihood) {
    const int n = 30;
    const auto sim = remltest::simulate(n, 2, 0.5, 0.5, 43);
    // Eigen returns the eigenvalues in ascending order, the reverse of the spectra above; both
    // models receive the same order.
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(sim.K);
    const Eigen::MatrixXd U = es.eigenvectors();
    const Eigen::VectorXd lambda = es.eigenvalues();
    LowRankData low;
    low.floor = 1e-12;
    low.U = &U;
    low.lambda = &lambda;
    // With k = n no direction is left outside U, so U diag(lambda) U' is already the whole
    // kinship.
    low.r = 0.0;
    low.X = &sim.X;
    low.y = &sim.y;
    EigenBasisData eig;
    eig.floor = 1e-12;
    eig.lambda = lambda;
    // The eigenbasis model takes X and y already rotated by U', while the low-rank model takes
    // them unrotated along with U.
    eig.Xrot = U.transpose() * sim.X;
    eig.yrot = U.transpose() * sim.y;
    LowRankIteration low_it(low);
    EigenBasisIteration eig_it(eig);
    for (const Eigen::Vector2d& point : {Eigen::Vector2d(0.4, 0.6), Eigen::Vector2d(2.0, 0.1)}) {
        double a = 0.0, b = 0.0;
        ASSERT_TRUE(eval_reml_lowrank(low, point[0], point[1], a));
        ASSERT_TRUE(eval_reml_eig(eig, point[0], point[1], b));
        EXPECT_NEAR(a, b, 1e-10 * std::abs(b));
        const SpectralPoint pl = low_it.evaluate(point[0], point[1]);
        const SpectralPoint pe = eig_it.evaluate(point[0], point[1]);
        EXPECT_LT((pl.score - pe.score).norm(), 1e-9 * pe.score.norm());
        EXPECT_LT((pl.AI - pe.AI).norm(), 1e-9 * pe.AI.norm());
    }
}

// Holds the result of either fitting method; the single-precision check fills in h2 and log and
// leaves the record unused.
struct LowRankFit {
    double h2;
    DenseSingleVarianceRecord record;
    std::string log;
};

TEST(LowRankReml, FullRankFitEqualsTheEigenFit) {
    // n below the pilot rank and max_rank above n: every eigenpair is kept.
    const auto sim = remltest::simulate(80, 2, 0.6, 0.4, 44);
    const reference::RemlOptimum optimum = reference::profile_reml_optimum(sim.K, sim.X, sim.y);
    const Eigen::Vector2d best(optimum.sigma_a2, optimum.sigma_e2);
    for (StepMethod step : {STEP_DEFAULT, STEP_DOGLEG}) {
        SCOPED_TRACE(step);
        LowRankFit low, eig;
        low.log = logged([&](Logger& l) {
            // A target of 1.0 asks for the whole trace, so no eigenpair may be dropped.
            low.record = Tolvary_lowrank_adaptive_v3(l, sim.K, sim.X, sim.y, 1.0, 800, 50, step);
            low.h2 = low.record.h2;
        });
        eig.log = logged([&](Logger& l) {
            eig.record = Tolvary_eig_optimized_with_HE(l, sim.K, sim.X, sim.y, 50, step);
            eig.h2 = eig.record.h2;
        });
        ASSERT_TRUE(low.record.converged) << low.log;
        ASSERT_TRUE(eig.record.converged);
        EXPECT_NE(low.log.find("   Selected k = 80 (max allowed: 800)\n"), std::string::npos) << low.log;
        EXPECT_NE(low.log.find("   Residual per-dim r = 0.0000\n"), std::string::npos);
        EXPECT_NE(low.log.find("   (top-80 eig explain 100.00% of kinship variance)\n"), std::string::npos);
        // Both stop on a small change in log-likelihood (1e-6 and 1e-5): they
        // agree with each other and the optimum as far as those rules allow.
        EXPECT_NEAR(low.record.sigma_a2, eig.record.sigma_a2, 1e-3 * eig.record.sigma_a2);
        EXPECT_NEAR(low.record.sigma_a2, best[0], 1e-3 * best[0]);
        EXPECT_NEAR(low.record.sigma_e2, best[1], 1e-3 * best[1]);
        EXPECT_NEAR(low.record.se_sigma_a2, eig.record.se_sigma_a2, 1e-2 * eig.record.se_sigma_a2);
        EXPECT_DOUBLE_EQ(low.record.h2, low.record.sigma_a2 / (low.record.sigma_a2 + low.record.sigma_e2));
    }
    // The single-precision kinship gives the same fit to float accuracy.
    const Eigen::MatrixXf Kf = sim.K.cast<float>();
    LowRankFit single;
    single.log = logged([&](Logger& l) {
        single.h2 = Tolvary_lowrank_adaptive_v3(l, Kf, sim.X, sim.y, 1.0, 800, 50, STEP_DEFAULT).h2;
    });
    // The optimum is stored as two variances, so its heritability is sigma_a2 over their sum.
    EXPECT_NEAR(single.h2, best[0] / best.sum(), 1e-3);
}

TEST(LowRankReml, RefusesBadInputBeforeAnyOutput) {
    const auto sim = remltest::simulate(60, 2, 0.5, 0.5, 45);
    const Eigen::MatrixXd wide = Eigen::MatrixXd::Random(60, 55);
    struct Case {
        const char* name;
        Eigen::MatrixXd K, X;
        int max_rank;
        std::string message;
    };
    // Each row breaks one condition against a y of 60 values. The 55 columns are still fewer than
    // the 60 samples, so in that row it is the rank cap that refuses.
    const Case cases[] = {
        {"kinship size", Eigen::MatrixXd::Identity(59, 59), sim.X, 800, "kinship dimension mismatch"},
        {"design rows", sim.K, sim.X.topRows(50), 800, "X rows mismatch y size"},
        {"more columns than the rank cap", sim.K, wide, 50, "55 columns exceed --lowrank-maxrank 50"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string log = logged([&](Logger& l) {
            try {
                Tolvary_lowrank_adaptive_v3(l, c.K, c.X, sim.y, 0.9, c.max_rank, 10, STEP_DEFAULT);
                ADD_FAILURE() << "no error";
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            }
        });
        // An empty log shows that the checks come before the first line is written.
        EXPECT_EQ(log, "");
    }
}

}  // namespace

}  // namespace quennix

namespace quennix {

namespace {

// The fit's record for the same inputs under 1, 2 and 3 OpenMP and BLAS
// threads, as --threads sets them: the randomized decomposition and every
// reduction after it have the same bytes.
TEST(LowRankReml, RecordHasTheSameBytesForAnyThreadCount) {
    const auto d = remltest::simulate(600, 2, 0.6, 0.4, 91, 1500);
    const Eigen::MatrixXf Kf = d.K.cast<float>();
    // Both settings are process-wide, so they are saved here for the tests that run afterwards.
    const int omp_before = omp_get_max_threads(), blas_before = openblas_get_num_threads();
    struct Run {
        int threads;
        DenseSingleVarianceRecord record;
    };
    std::vector<Run> runs;
    for (int threads : {1, 2, 3}) {
        omp_set_num_threads(threads);
        openblas_set_num_threads(threads);
        Run run{threads, {}};
        logged([&](Logger& log) {
            run.record = Tolvary_lowrank_adaptive_v3(log, Kf, d.X, d.y, 0.95, 800, 30, STEP_DEFAULT);
        });
        runs.push_back(run);
    }
    // Restored ahead of the assertions, because a failing ASSERT_TRUE leaves the test at once.
    omp_set_num_threads(omp_before);
    openblas_set_num_threads(blas_before);
    // Without a valid first record, identical bytes could just mean that every run failed in the
    // same way.
    ASSERT_TRUE(runs[0].record.valid);
    for (const Run& run : runs) {
        SCOPED_TRACE(run.threads);
        EXPECT_EQ(run.record.converged, runs[0].record.converged);
        EXPECT_EQ(run.record.iterations, runs[0].record.iterations);
        // Comparing bytes is stricter than ==, which treats 0.0 and -0.0 as equal, and it also
        // lets identical NaNs match.
        for (auto field : {&DenseSingleVarianceRecord::sigma_a2, &DenseSingleVarianceRecord::sigma_e2,
                           &DenseSingleVarianceRecord::h2, &DenseSingleVarianceRecord::se_sigma_a2,
                           &DenseSingleVarianceRecord::se_h2})
            EXPECT_EQ(std::memcmp(&(run.record.*field), &(runs[0].record.*field), sizeof(double)), 0)
                << run.record.*field << " vs " << runs[0].record.*field;
    }
}

}  // namespace

}  // namespace quennix
