/*
 * Checks REML fitting in the eigenbasis of the kinship matrix, from its building blocks up to
 * whole fits, against dense algebra that forms V and P outright. basis_of rotates a case with
 * Eigen's own solver, so likelihood, score and average information are judged apart from the
 * LAPACK rotation, which has its own test. Whole fits go through run_eigen, which returns the
 * variance record with the log text, and are compared with an independent optimum, the direct
 * method, other thread counts and a float kinship. The last tests pin what a fit leaves behind at
 * the iteration limit and on bad input.
 */
#include "reml_single/eigen_reml.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/errors.h"
#include "reml_reference.h"
#include "reml_single/reml_fixture.h"
#include "reml_single/dense_single_result.h"
#include "reml_single/reml_direct.h"
#include "test_util.h"

namespace quennix {

namespace {

// Eigenbasis data of a dense case, decomposed independently by Eigen.
EigenBasisData basis_of(const Eigen::MatrixXd& K, const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                        double floor = 1e-12) {
    // The solver gives K = U diag(lambda) U', so after rotation by U' the matrix V becomes
    // diagonal with entries a * lambda_i + e. X and y must be rotated by the same U that belongs
    // to lambda, or row i of Xrot, yrot[i] and lambda[i] no longer describe one eigenvector.
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(K);
    EigenBasisData d;
    d.floor = floor;
    d.lambda = es.eigenvalues();
    d.Xrot = es.eigenvectors().transpose() * X;
    d.yrot = es.eigenvectors().transpose() * y;
    return d;
}

TEST(EigenBasis, WorkedExampleAndRefusals) {
    Eigen::MatrixXd K(2, 2);
    K << 1, 0.5, 0.5, 1;
    const Eigen::MatrixXd X = Eigen::MatrixXd::Ones(2, 1);
    const Eigen::VectorXd y = Eigen::Vector2d(1, 3);
    EigenBasisData data = basis_of(K, X, y);

    struct Case {
        double a, e, expected;
    };
    // K has eigenvalues 0.5 and 1.5. At a = e = 1, V has 1.5 and 2.5: log|V| = log 3.75 =
    // 1.321756, X'V^-1X = 2 / 2.5 = 0.8 with log -0.223144, and y'Py = 2 / 1.5 = 1.333333, as only
    // the difference of the two records is left after the mean. Minus half the sum is -1.215973.
    for (const Case& c : {Case{1.0, 1.0, -1.215973}, Case{0.5, 2.0, -1.196483}}) {
        double logL = 0.0;
        ASSERT_TRUE(eval_reml_eig(data, c.a, c.e, logL));
        // The expected values carry six decimals, hence 5e-7. The dense reference gets the same
        // 1e-8 ridge as the spectral code and can be held to 1e-12.
        EXPECT_NEAR(logL, c.expected, 5e-7);
        EXPECT_NEAR(logL, reference::dense_reml(K, X, y, c.a, c.e, 1e-8).logL, 1e-12);
    }
    // Flipping an eigenvector changes nothing.
    EigenBasisData flipped = data;
    // An eigenvector is fixed only up to its sign, and a flip changes row i of Xrot and yrot[i]
    // together. Their products then keep their sign, which is what the likelihood relies on.
    flipped.Xrot.row(0) *= -1.0;
    flipped.yrot[0] *= -1.0;
    double a = 0.0, b = 0.0;
    ASSERT_TRUE(eval_reml_eig(data, 1.0, 1.0, a));
    ASSERT_TRUE(eval_reml_eig(flipped, 1.0, 1.0, b));
    EXPECT_NEAR(a, b, 1e-14);

    // A component below the floor (or not a number) is refused, logL untouched;
    // one on the floor, where a boundary fit holds it, is evaluated.
    data.floor = 0.25;
    // The bound is inclusive: 0.25 passes while 0.24 is refused below, in either component.
    EXPECT_TRUE(eval_reml_eig(data, 0.25, 1.0, b));
    for (const Eigen::Vector2d& point : {Eigen::Vector2d(0.24, 1.0), Eigen::Vector2d(1.0, 0.24),
                                         Eigen::Vector2d(std::nan(""), 1.0)}) {
        // 42 is a marker that no evaluation here would give, so the exact comparison shows that a
        // refusal writes nothing. The NaN point matters because a check written as x < floor is
        // false for NaN and would let it through.
        double logL = 42.0;
        EXPECT_FALSE(eval_reml_eig(data, point[0], point[1], logL));
        EXPECT_EQ(logL, 42.0);
    }
}

TEST(EigenBasis, IterationMatchesDenseReml) {
    const auto sim = remltest::simulate(40, 3, 0.6, 0.4, 11, 60);
    const EigenBasisData data = basis_of(sim.K, sim.X, sim.y);
    EigenBasisIteration iteration(data);
    // Both points go through one iteration object, so anything kept from the first evaluation
    // would spoil the second.
    for (const Eigen::Vector2d& point : {Eigen::Vector2d(0.5, 0.5), Eigen::Vector2d(0.1, 1.3)}) {
        const SpectralPoint got = iteration.evaluate(point[0], point[1]);
        const auto ref = reference::dense_reml(sim.K, sim.X, sim.y, point[0], point[1], 1e-8);
        EXPECT_NEAR(got.logL, ref.logL, 1e-9 * std::abs(ref.logL));
        EXPECT_LT((got.score - ref.score).norm(), 1e-8 * ref.score.norm());
        EXPECT_LT((got.AI - ref.AI).norm(), 1e-8 * ref.AI.norm());
        // Exact equality, not a tolerance: the two off-diagonal entries must hold the same number.
        EXPECT_EQ(got.AI(0, 1), got.AI(1, 0));
        // P is symmetric: the off-diagonal entry either way round.
        EXPECT_NEAR(iteration.ai_entry(data.lambda, Eigen::VectorXd::Ones(40)),
                    iteration.ai_entry(Eigen::VectorXd::Ones(40), data.lambda), 1e-12 * ref.AI.norm());
        // The trial evaluator agrees with the iteration's own value.
        double trial = 0.0;
        // The evaluator used for trial steps and the iteration compute the likelihood separately.
        // A step is judged by comparing such values, so a disagreement between them could accept
        // or reject it wrongly.
        ASSERT_TRUE(eval_reml_eig(data, point[0], point[1], trial));
        EXPECT_NEAR(trial, got.logL, 1e-12 * std::abs(got.logL));
    }
}

TEST(EigenBasis, BothDiagonalVariantsGiveDiagP) {
    // 128 columns take the precomputed solve, 129 the per-row solve; both
    // equal w_i - w_i^2 x_i' C^-1 x_i from a dense inverse.
    const int n = 160;
    const auto sim = remltest::simulate(n, 2, 0.5, 0.5, 12, 10);
    for (int p : {128, 129}) {
        SCOPED_TRACE(p);
        // The seed depends on p, so the two sizes get different data, yet each case repeats
        // exactly from run to run. Xrot is drawn first, row by row, and w continues on the same
        // stream.
        std::mt19937_64 gen(13 + p);
        RowMajorMatrixXd Xrot(n, p);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < p; ++j) Xrot(i, j) = (2.0 * uniform01_from_bits(gen()) - 1.0);
        Eigen::VectorXd w(n);
        // A draw u gives the weight 0.5 + u, for example 0.75 for u = 0.25. The weights stay
        // positive, as the inverse variances of an eigenbasis are, which keeps C positive definite
        // for an Xrot of full column rank.
        for (int i = 0; i < n; ++i) w[i] = 0.5 + 0.5 * ((2.0 * uniform01_from_bits(gen()) - 1.0) + 1.0);
        Eigen::MatrixXd C = Xrot.transpose() * w.asDiagonal() * Xrot;
        const Eigen::LDLT<Eigen::MatrixXd> ldlt(C);
        Eigen::VectorXd diagP;
        // The function receives the factorisation of C, so ldlt must come from the same Xrot and w
        // that are passed beside it.
        eigen_basis_diag_P(Xrot, w, ldlt, diagP);
        const Eigen::MatrixXd Cinv = C.inverse();
        double worst = 0.0;
        for (int i = 0; i < n; ++i) {
            // m is x_i' C^-1 x_i, the part of row i explained by the fixed effects. It follows
            // from P = W - W Xrot C^-1 Xrot' W, whose diagonal is w_i - w_i^2 m.
            const double m = Xrot.row(i) * Cinv * Xrot.row(i).transpose();
            worst = std::max(worst, std::abs(diagP[i] - (w[i] - w[i] * w[i] * m)));
        }
        EXPECT_LT(worst, 1e-9);
    }
    (void)sim;
}

TEST(EigenBasis, NegativeEigenvaluesClampedAndCountedPastRounding) {
    Eigen::VectorXd lambda(5);
    // The count and the clamp have different limits: -2e-8 and -1.0 are counted, while -5e-9 is
    // set to 0 silently as rounding. The large negative value stands last, so a scan that stops at
    // the first non-negative entry would miss it.
    lambda << -2e-8, -5e-9, 0.0, 0.3, -1.0;
    testutil::TempDir dir;
    Logger log(dir.file("t.log"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(clamp_negative_eigenvalues(log, lambda), 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "⚠️  2 negative eigenvalues adjusted to 0\n");
    Eigen::VectorXd tiny = Eigen::VectorXd::Constant(2, -5e-9);
    // With nothing to count, the message must be absent altogether, not printed with a zero.
    testing::internal::CaptureStdout();
    EXPECT_EQ(clamp_negative_eigenvalues(log, tiny), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(tiny, Eigen::VectorXd::Zero(2));
    EXPECT_EQ(lambda, (Eigen::VectorXd(5) << 0, 0, 0, 0.3, 0).finished());
}

TEST(EigenBasis, LapackRotationMatchesEigenInBothPrecisions) {
    const auto sim = remltest::simulate(50, 2, 0.5, 0.5, 14, 80);
    Eigen::VectorXd lambda, yrot;
    RowMajorMatrixXd Xrot;
    rotate_to_kinship_eigenbasis(sim.K, sim.X, sim.y, lambda, Xrot, yrot);
    // Invariants of the rotation whatever the eigenvector signs: U'X columns
    // keep their Gram matrix, and X~' diag(lambda) X~ = X' K X.
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(sim.K);
    // Entry-by-entry comparison also fixes the order: Eigen returns the eigenvalues ascending, and
    // the rotation must do the same.
    EXPECT_LT((lambda - es.eigenvalues()).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_LT((Xrot.transpose() * Xrot - sim.X.transpose() * sim.X).norm(), 1e-10);
    EXPECT_LT((Xrot.transpose() * lambda.asDiagonal() * Xrot - sim.X.transpose() * sim.K * sim.X).norm(), 1e-9);
    EXPECT_NEAR(yrot.dot(lambda.asDiagonal() * yrot), sim.y.dot(sim.K * sim.y), 1e-9);

    const Eigen::MatrixXf Kf = sim.K.cast<float>();
    Eigen::VectorXd lambda_f, yrot_f;
    RowMajorMatrixXd Xrot_f;
    rotate_to_kinship_eigenbasis(Kf, sim.X, sim.y, lambda_f, Xrot_f, yrot_f);
    // The decomposition of a float matrix has errors in proportion to its largest eigenvalue, so
    // the bound is scaled by lambda.maxCoeff() and not by each eigenvalue.
    EXPECT_LT((lambda_f - lambda).cwiseAbs().maxCoeff(), 1e-5 * lambda.maxCoeff());
    // An orthogonal rotation keeps the length of y, so this checks the rotated response without
    // depending on eigenvector signs.
    EXPECT_NEAR(yrot_f.squaredNorm(), sim.y.squaredNorm(), 1e-5 * sim.y.squaredNorm());

    Eigen::MatrixXd bad = sim.K;
    // Row 3, column 1 lies below the diagonal only, so the matrix is no longer symmetric; the bad
    // value must be noticed from that single entry.
    bad(3, 1) = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(rotate_to_kinship_eigenbasis(bad, sim.X, sim.y, lambda, Xrot, yrot), NumericalFailure);
}

// Holds what one fit leaves behind: its record and the full text of its log file, which the tests
// search for messages and iteration rows.
struct MethodRun {
    double h2 = 0.0;
    DenseSingleVarianceRecord record;
    std::string log;
};

// Templated on the kinship type so that the same path runs in double and in float. Console output
// is captured and dropped; the capture ends before returning, since googletest allows only one at
// a time.
template <typename KernelMatrix>
MethodRun run_eigen(const KernelMatrix& K, const Eigen::MatrixXd& X, const Eigen::VectorXd& y, int max_iter,
                    StepMethod step) {
    testutil::TempDir dir;
    MethodRun run;
    {
        Logger log(dir.file("t.log"));
        testing::internal::CaptureStdout();
        run.record = Tolvary_eig_optimized_with_HE(log, K, X, y, max_iter, step);
        run.h2 = run.record.h2;
        testing::internal::GetCapturedStdout();
        // The log is closed before the file is read below, so that run.log holds the whole text.
        // The directory is declared outside this block and still exists then.
        log.close();
    }
    run.log = testutil::read_file(dir.file("t.log"));
    return run;
}

// The stopping rule (a change in log-likelihood below 1e-5) ends the linearly
// converging AI iterations up to a few 1e-4 (relative) from the optimum on a
// case this small, where the likelihood is flat: within 1e-6 of the maximum.
TEST(EigenReml, EqualsIndependentOptimiserWithEveryStepMethod) {
    struct Case {
        int n, p;
        double sigma_a2, sigma_e2;
        std::uint64_t seed;
    };
    // The cases have variance ratios of 0.6 and 0.75, and totals of 1 and 40, so a tolerance or
    // start value tied to one scale of y would show.
    for (const Case& c : {Case{120, 2, 0.6, 0.4, 1}, Case{150, 1, 30.0, 10.0, 3}}) {
        const auto sim = remltest::simulate(c.n, c.p, c.sigma_a2, c.sigma_e2, c.seed);
        const reference::RemlOptimum optimum = reference::profile_reml_optimum(sim.K, sim.X, sim.y);
        const Eigen::Vector2d best(optimum.sigma_a2, optimum.sigma_e2);
        // The best likelihood and the one at the fit both use the 1e-8 ridge, so their difference
        // comes from the variances alone.
        const double best_logL = reference::dense_reml(sim.K, sim.X, sim.y, best[0], best[1], 1e-8).logL;
        for (StepMethod step : {STEP_DEFAULT, STEP_LINE_SEARCH, STEP_DOGLEG}) {
            SCOPED_TRACE(std::to_string(c.n) + " step " + std::to_string(step));
            const MethodRun run = run_eigen(sim.K, sim.X, sim.y, 50, step);
            // Stops here if the fit did not converge, since the comparisons below would then say
            // nothing about the optimum; the log is printed to show how it went.
            ASSERT_TRUE(run.record.converged) << run.log;
            EXPECT_TRUE(run.record.valid);
            EXPECT_NEAR(run.record.sigma_a2, best[0], 1e-3 * best[0]);
            EXPECT_NEAR(run.record.sigma_e2, best[1], 1e-3 * best[1]);
            const auto at_fit = reference::dense_reml(sim.K, sim.X, sim.y, run.record.sigma_a2, run.record.sigma_e2, 1e-8);
            EXPECT_NEAR(at_fit.logL, best_logL, 1e-6);
            EXPECT_EQ(run.h2, run.record.h2);
            // Standard errors from the inverse AI at the final point.
            const Eigen::Matrix2d inv = at_fit.AI.inverse();
            EXPECT_NEAR(run.record.se_sigma_a2, std::sqrt(inv(0, 0)), 1e-2 * std::sqrt(inv(0, 0)));
            EXPECT_NE(run.log.find("✓ Converged at iter "), std::string::npos);
            EXPECT_NE(run.log.find("⏱️  REML time: "), std::string::npos);
        }
    }
}

// The direct method forms V and P explicitly; both start from the same HE
// values and stop on a small change in log-likelihood (1e-5 here, 1e-6 there).
TEST(EigenReml, EqualsTheDirectMethod) {
    struct Case {
        int n, p;
        double sigma_a2, sigma_e2;
        std::uint64_t seed;
    };
    for (const Case& c : {Case{120, 2, 0.6, 0.4, 1}, Case{80, 3, 2.0, 5.0, 2}, Case{150, 1, 30.0, 10.0, 3}}) {
        SCOPED_TRACE(c.n);
        const auto d = remltest::simulate(c.n, c.p, c.sigma_a2, c.sigma_e2, c.seed);
        const MethodRun eig = run_eigen(d.K, d.X, d.y, 30, STEP_DOGLEG);
        testutil::TempDir dir;
        Logger log(dir.file("t.log"));
        testing::internal::CaptureStdout();
        const DenseSingleVarianceRecord direct = Tolvary_direct(log, d.K, d.X, d.y, 30, STEP_DOGLEG);
        const double h2_direct = direct.h2;
        testing::internal::GetCapturedStdout();
        // Both must have converged before their estimates can be compared, as an unfinished fit
        // may lie anywhere on the path to the optimum.
        ASSERT_TRUE(eig.record.converged && direct.converged);
        EXPECT_NEAR(eig.record.sigma_a2, direct.sigma_a2, 1e-3 * direct.sigma_a2);
        EXPECT_NEAR(eig.record.sigma_e2, direct.sigma_e2, 1e-3 * direct.sigma_e2);
        EXPECT_NEAR(eig.h2, h2_direct, 1e-3 * h2_direct);
        EXPECT_NEAR(eig.record.se_h2, direct.se_h2, 1e-2 * direct.se_h2);
    }
}

TEST(EigenReml, FloatKinshipAndThreadCountGiveTheSameFit) {
    const auto sim = remltest::simulate(90, 3, 0.5, 0.5, 22, 150);
    // The thread count is a process-wide setting here, so each run saves it and puts it back;
    // otherwise later tests would inherit it.
    const MethodRun one_thread = [&] {
        const int saved = omp_get_max_threads();
        omp_set_num_threads(1);
        MethodRun r = run_eigen(sim.K, sim.X, sim.y, 30, STEP_DOGLEG);
        omp_set_num_threads(saved);
        return r;
    }();
    const int saved = omp_get_max_threads();
    omp_set_num_threads(4);
    const MethodRun four_threads = run_eigen(sim.K, sim.X, sim.y, 30, STEP_DOGLEG);
    omp_set_num_threads(saved);
    // Close but not equal: sums split among threads may be added in another order and round
    // differently.
    EXPECT_NEAR(one_thread.record.sigma_a2, four_threads.record.sigma_a2, 1e-10 * one_thread.record.sigma_a2);
    EXPECT_NEAR(one_thread.record.h2, four_threads.record.h2, 1e-10);

    const Eigen::MatrixXf Kf = sim.K.cast<float>();
    const MethodRun single = run_eigen(Kf, sim.X, sim.y, 30, STEP_DOGLEG);
    ASSERT_TRUE(single.record.converged);
    EXPECT_NEAR(single.record.h2, one_thread.record.h2, 1e-4);
}

TEST(EigenReml, IterationLimitEndsNotConvergedWithoutStandardErrors) {
    const auto sim = remltest::simulate(60, 1, 0.5, 0.5, 23, 100);
    const MethodRun run = run_eigen(sim.K, sim.X, sim.y, 0, STEP_DEFAULT);  // limit raised to 3
    // Three iterations may or may not suffice, so these checks apply only to an unfinished fit. It
    // keeps its last variances and their h2, but reports standard errors as NaN, which cannot be
    // mistaken for estimates.
    if (!run.record.converged) {
        EXPECT_NE(run.log.find("⚠️  Not converged within 3 iterations"), std::string::npos);
        EXPECT_TRUE(std::isnan(run.record.se_sigma_a2));
        EXPECT_TRUE(std::isnan(run.record.se_h2));
        EXPECT_NEAR(run.record.h2, run.record.sigma_a2 / (run.record.sigma_a2 + run.record.sigma_e2), 1e-15);
    }
    // Three rows whatever the outcome.
    EXPECT_NE(run.log.find("\n     3 "), std::string::npos);
    // The leading newline and padding tie the match to the start of a table row, so a 4 elsewhere
    // in the log does not count.
    EXPECT_EQ(run.log.find("\n     4 "), std::string::npos);
}

TEST(EigenReml, RefusesBadInputBeforeAnyOutput) {
    const auto sim = remltest::simulate(6, 2, 0.5, 0.5, 24, 10);
    Eigen::VectorXd y_nan = sim.y;
    y_nan[2] = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        Eigen::MatrixXd K, X;
        Eigen::VectorXd y;
        std::string message;
    };
    // Each case spoils one thing in an otherwise usable set of 6 records. Six columns for 6
    // records is the boundary of its check: 6 - 6 = 0 degrees of freedom.
    const Case cases[] = {
        {"no columns", sim.K, Eigen::MatrixXd(6, 0), sim.y, "Invalid dimensions"},
        {"no records", Eigen::MatrixXd(0, 0), Eigen::MatrixXd(0, 1), Eigen::VectorXd(0), "Invalid dimensions"},
        {"kinship size", Eigen::MatrixXd::Identity(5, 5), sim.X, sim.y, "Kinship dim mismatch"},
        {"design rows", sim.K, sim.X.topRows(5), sim.y, "X rows != y size"},
        {"n <= p", sim.K, Eigen::MatrixXd::Random(6, 6), sim.y, "leave no residual degrees of freedom"},
        {"NaN response", sim.K, sim.X, y_nan, "not a finite number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir dir;
        Logger log(dir.file("t.log"));
        try {
            Tolvary_eig_optimized_with_HE(log, c.K, c.X, c.y, 10, STEP_DEFAULT);
            // Reached only if the call returns normally, which would otherwise pass unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        // An empty log shows that the input was checked before the first line was written, so a
        // refused fit leaves no half-finished report.
        log.close();
        EXPECT_EQ(testutil::read_file(dir.file("t.log")), "");
    }
}

}  // namespace

}  // namespace quennix
