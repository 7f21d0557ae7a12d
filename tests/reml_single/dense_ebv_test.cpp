// Breeding values by conjugate gradients on the whole relationship matrix,
// against Henderson's equations and the GLS/BLUP formulas solved densely.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/run_log.h"
#include "reml_single/blup_reference.h"
#include "reml_single/dense_ebv.h"
#include "reml_single/reml_fixture.h"
#include "test_util.h"

namespace quennix {

namespace {

// Records of the chosen animals: each takes the simulated row of its animal.
struct Records {
    std::vector<int> idx;
    Eigen::MatrixXd X;
    Eigen::VectorXd y;
};

Records records_of(const remltest::RemlData& d, const std::vector<int>& idx) {
    Records r{idx, Eigen::MatrixXd(idx.size(), d.X.cols()), Eigen::VectorXd(idx.size())};
    for (std::size_t i = 0; i < idx.size(); ++i) {
        r.X.row(static_cast<Eigen::Index>(i)) = d.X.row(idx[i]);
        r.y(static_cast<Eigen::Index>(i)) = d.y(idx[i]) + 0.1 * static_cast<double>(i % 3);
    }
    return r;
}

double max_rel_diff(const Eigen::VectorXd& a, const Eigen::VectorXd& b) {
    return (a - b).cwiseAbs().maxCoeff() / (b.cwiseAbs().maxCoeff() + 1e-300);
}

class DenseEbvTest : public ::testing::Test {
protected:
    Logger& log() { return log_; }
    std::string log_text() {
        log_.stream.flush();
        return testutil::read_file(dir_.file("run.log"));
    }
    testutil::TempDir dir_;
    Logger log_{dir_.file("run.log")};
};

struct Subset {
    const char* name;
    std::vector<int> idx;
};

std::vector<Subset> subsets(int n) {
    std::vector<int> all(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) all[static_cast<std::size_t>(i)] = i;
    std::vector<int> repeated = bluptest::shuffled_rows(n, n / 2, 5);
    repeated.push_back(repeated[0]);
    repeated.push_back(repeated[3]);
    repeated.push_back(repeated[0]);
    return {{"all animals in order", all},
            {"half of the animals, shuffled", bluptest::shuffled_rows(n, n / 2, 3)},
            {"every animal, shuffled", bluptest::shuffled_rows(n, n, 4)},
            {"half, some animals with two or three records", repeated}};
}

// Default settings (tolerance 1e-6): double products agree with the dense BLUP to
// 2e-5 of the largest value, single-precision products to 2e-3; with a tight
// tolerance the double path agrees to 1e-9.
TEST_F(DenseEbvTest, MatchesHendersonsEquationsForEveryRecordPattern) {
    const remltest::RemlData d = remltest::simulate(60, 3, 0.6, 0.4, 21);
    const Eigen::MatrixXf Kf = d.K.cast<float>();
    const double h2 = 0.4;
    DenseEbvSettings tight;
    tight.tol = 1e-13;
    tight.max_iter = 2000;
    for (const Subset& s : subsets(60)) {
        SCOPED_TRACE(s.name);
        const Records r = records_of(d, s.idx);
        const bluptest::Blup ref = bluptest::henderson(d.K, r.idx, r.X, r.y, h2);
        const double ref_sigma_e2 = bluptest::reml_residual_at_h2(d.K, r.idx, r.X, r.y, h2);
        const Eigen::VectorXd ref_se = (ref.c_inverse.topLeftCorner(3, 3).diagonal() * ref_sigma_e2).cwiseSqrt();
        struct Run {
            const char* what;
            Result result;
            double tol;
        };
        const Run runs[] = {
            {"float64", getEBV_blocked_PCG_denseKin(d.K, r.idx, r.X, r.y, h2, log()), 2e-5},
            {"float32", getEBV_blocked_PCG_denseKin(Kf, r.idx, r.X, r.y, h2, log()), 2e-3},
            {"float64, tight tolerance", getEBV_blocked_PCG_denseKin(d.K, r.idx, r.X, r.y, h2, log(), tight), 1e-9},
        };
        for (const Run& run : runs) {
            SCOPED_TRACE(run.what);
            ASSERT_EQ(run.result.random_effects.rows(), 60);
            EXPECT_LT(max_rel_diff(run.result.random_effects.col(0), ref.u), run.tol);
            EXPECT_LT(max_rel_diff(run.result.beta.col(0), ref.beta), run.tol);
            EXPECT_LT(max_rel_diff(run.result.se_beta, ref_se), run.tol);
            EXPECT_NEAR(run.result.sigma_e2, ref_sigma_e2, run.tol * ref_sigma_e2);
            EXPECT_LT((run.result.beta_cov - ref.c_inverse.topLeftCorner(3, 3)).cwiseAbs().maxCoeff(),
                      run.tol * ref.c_inverse.topLeftCorner(3, 3).cwiseAbs().maxCoeff());
        }
    }
}

// A genomic matrix of lower rank than the number of records has no inverse and a
// singular block of the phenotyped animals; the breeding values still equal
// K Z'V^-1 (y - Xb), the animals without records included.
TEST_F(DenseEbvTest, RankDeficientRelationshipMatrixGivesTheGlsBlup) {
    const remltest::RemlData d = remltest::simulate(80, 2, 0.5, 0.5, 33, 12);
    Eigen::MatrixXd K = d.K;
    K.diagonal().array() -= 0.05;  // rank 12 at most
    const Records r = records_of(d, bluptest::shuffled_rows(80, 50, 8));
    const bluptest::Blup ref = bluptest::gls_blup(K, r.idx, r.X, r.y, 0.5);
    DenseEbvSettings tight;
    tight.tol = 1e-13;
    tight.max_iter = 2000;
    const Result got = getEBV_blocked_PCG_denseKin(K, r.idx, r.X, r.y, 0.5, log(), tight);
    EXPECT_LT(max_rel_diff(got.random_effects.col(0), ref.u), 1e-9);
    EXPECT_LT(max_rel_diff(got.beta.col(0), ref.beta), 1e-9);
    const double ref_sigma_e2 = bluptest::reml_residual_at_h2(K, r.idx, r.X, r.y, 0.5);
    EXPECT_NEAR(got.sigma_e2, ref_sigma_e2, 1e-9 * ref_sigma_e2);
}

// The fixed effects' standard errors are those of GLS at the model's variances,
// sqrt(diag((X'V^-1 X)^-1)) with V = sigma_a2 ZKZ' + sigma_e2 I and sigma_a2 =
// sigma_e2 h2 / (1 - h2): at a fit's residual variance when one is given, else at
// the REML residual variance of the given h2, y'P0 y (1 - h2) / (m - p). The
// breeding values take up much of y here, so the residual mean square left after
// them (the scale once used) is far below both.
TEST_F(DenseEbvTest, FixedEffectStandardErrorsAreThoseOfGlsAtTheModelsVariances) {
    const remltest::RemlData d = remltest::simulate(60, 3, 0.7, 0.3, 41);
    const Records r = records_of(d, bluptest::shuffled_rows(60, 40, 6));
    const double h2 = 0.6;
    const double at_h2 = bluptest::reml_residual_at_h2(d.K, r.idx, r.X, r.y, h2);
    const double blup_residual_ms = bluptest::henderson(d.K, r.idx, r.X, r.y, h2).residual_ms;
    ASSERT_GT(at_h2 / blup_residual_ms, 1.5);  // the fixture tells the scales apart
    DenseEbvSettings tight;
    tight.tol = 1e-13;
    tight.max_iter = 2000;
    struct Case {
        const char* what;
        double given;     // the settings' residual variance
        double sigma_e2;  // the one V is built at
    };
    const Case cases[] = {
        {"no fit: the REML residual variance at h2", std::numeric_limits<double>::quiet_NaN(), at_h2},
        {"a fit's residual variance", 0.8 * at_h2, 0.8 * at_h2},
        {"a residual variance that is not positive counts as none", 0.0, at_h2},
    };
    const Eigen::MatrixXf Kf = d.K.cast<float>();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Eigen::MatrixXd cov =
            bluptest::gls_covariance(d.K, r.idx, r.X, c.sigma_e2 * h2 / (1.0 - h2), c.sigma_e2);
        const Eigen::VectorXd ref_se = cov.diagonal().cwiseSqrt();
        DenseEbvSettings settings = tight;
        settings.sigma_e2 = c.given;
        const Result got = getEBV_blocked_PCG_denseKin(d.K, r.idx, r.X, r.y, h2, log(), settings);
        EXPECT_NEAR(got.sigma_e2, c.sigma_e2, 1e-9 * c.sigma_e2);
        EXPECT_LT(max_rel_diff(got.se_beta, ref_se), 1e-9);
        const Result single = getEBV_blocked_PCG_denseKin(Kf, r.idx, r.X, r.y, h2, log(), settings);
        EXPECT_LT(max_rel_diff(single.se_beta, ref_se), 1e-3);
    }
}

TEST_F(DenseEbvTest, BadInputsAreRefusedWithTheirMessages) {
    const remltest::RemlData d = remltest::simulate(10, 2, 0.5, 0.5, 1);
    const std::vector<int> idx = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    const Eigen::MatrixXd y = d.y;
    Eigen::MatrixXd y_nan = y;
    y_nan(3, 0) = std::numeric_limits<double>::quiet_NaN();
    Eigen::MatrixXd K_inf = d.K;
    K_inf(2, 5) = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        Eigen::MatrixXd K;
        std::vector<int> idx;
        Eigen::MatrixXd X;
        Eigen::MatrixXd y;
        double h2;
    };
    const Case cases[] = {
        {"Kin not square", d.K.leftCols(9), idx, d.X, y, 0.5},
        {"X.rows != m", d.K, idx, d.X.topRows(9), y, 0.5},
        {"y must be m×1", d.K, idx, d.X, Eigen::MatrixXd::Ones(10, 2), 0.5},
        {"H2 must be (0,1)", d.K, idx, d.X, y, 0.0},
        {"H2 must be (0,1)", d.K, idx, d.X, y, 1.0},
        {"H2 must be (0,1)", d.K, idx, d.X, y, nan},
        {"The phenotypes hold a value that is not a finite number", d.K, idx, d.X, y_nan, 0.5},
        {"The kinship matrix holds a value that is not a finite number", K_inf, idx, d.X, y, 0.5},
        {"phenotyped_indices out of range", d.K, {0, 1, 2, 3, 4, 5, 6, 7, 8, 10}, d.X, y, 0.5},
        {"phenotyped_indices out of range", d.K, {0, 1, 2, 3, 4, 5, 6, 7, 8, -1}, d.X, y, 0.5},
    };
    for (const Case& c : cases) {
        try {
            getEBV_blocked_PCG_denseKin(c.K, c.idx, c.X, c.y, c.h2, log());
            ADD_FAILURE() << "no error for " << c.what;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.what);
        }
    }
}

// A solve cut off by its iteration limit names itself and its residual, and its
// last iterate is still used.
TEST_F(DenseEbvTest, SolveStoppedAtItsLimitIsReported) {
    const remltest::RemlData d = remltest::simulate(30, 2, 0.5, 0.5, 2);
    std::vector<int> idx(30);
    for (int i = 0; i < 30; ++i) idx[static_cast<std::size_t>(i)] = i;
    DenseEbvSettings capped;
    capped.max_iter = 2;
    const Result got = getEBV_blocked_PCG_denseKin(d.K, idx, d.X, d.y, 0.5, log(), capped);
    EXPECT_TRUE(got.random_effects.allFinite());
    EXPECT_NE(got.random_effects.norm(), 0.0);
    const std::string text = log_text();
    for (const char* solve : {"H^-1 X (fixed-effect column 1)", "H^-1 X (fixed-effect column 2)", "H^-1 y",
                              "H^-1 (y - Xb)"})
        EXPECT_NE(text.find(std::string("⚠️  EBV prediction: the conjugate-gradient solve of ") + solve +
                            " stopped at its limit of 2 iterations without converging (relative residual "),
                  std::string::npos)
            << solve;
    // The default limit converges here: no warning.
    const std::string before = log_text();
    getEBV_blocked_PCG_denseKin(d.K, idx, d.X, d.y, 0.5, log());
    EXPECT_EQ(log_text(), before);
}

}  // namespace

}  // namespace quennix
