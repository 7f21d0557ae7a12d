// End to end: breeding values after REML (--reml --predict) and with a given
// heritability (--predict --h2), on a relationship matrix of 50 animals of which
// 34 have records, checked against Henderson's equations solved densely in the
// test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "dense_result_file.h"
#include "reml_single/blup_reference.h"
#include "reml_single/reml_fixture.h"
#include "test_util.h"

namespace quennix {

namespace {

using Args = std::vector<std::string>;
using testutil::fs::exists;

std::vector<std::vector<std::string>> table(const std::string& path) {
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : testutil::read_lines(path)) {
        std::vector<std::string> cells;
        std::stringstream ss(line);
        for (std::string cell; std::getline(ss, cell, '\t');) cells.push_back(cell);
        rows.push_back(cells);
    }
    return rows;
}

class DensePredictionRouteTest : public ::testing::Test {
protected:
    void SetUp() override {
        all_ = remltest::simulate(N, 2, 0.6, 0.4, 17);
        remltest::write_kinship_pair(file("G"), all_.K, all_.ids);
        // 34 animals with records, in shuffled order; the others only in the kinship.
        idx_ = bluptest::shuffled_rows(N, RECORDS, 2);
        recorded_.X.resize(RECORDS, 2);
        recorded_.y.resize(RECORDS);
        remltest::RemlData& recorded = recorded_;
        for (int r = 0; r < RECORDS; ++r) {
            const int a = idx_[static_cast<std::size_t>(r)];
            recorded.X.row(r) = all_.X.row(a);
            recorded.y(r) = all_.y(a);
            recorded.ids.push_back(all_.ids[static_cast<std::size_t>(a)]);
        }
        remltest::write_phenotypes(file("p.txt"), recorded);
        ref_ = bluptest::henderson(k_file(), idx_, recorded.X, recorded.y, 0.4);
    }
    // The kinship as the program reads it back: float32 in the file.
    Eigen::MatrixXd k_file() const { return all_.K.cast<float>().cast<double>(); }
    testutil::RunResult run(const Args& extra) {
        Args args = {"--predict", "--h2", "0.4", "--kin-file", "G", "--phefile", "p.txt", "--phe-pos", "2",
                     "--qcovar-pos", "3", "--out", "R"};
        args.insert(args.end(), extra.begin(), extra.end());
        return testutil::run_quennix(args, dir_.path().string());
    }
    std::string file(const std::string& name) const { return dir_.file(name); }
    // The REML residual variance at the given h2 of 0.4, formed densely.
    double sigma_e2_at_h2() const { return bluptest::reml_residual_at_h2(k_file(), idx_, recorded_.X, recorded_.y, 0.4); }
    // The .beta standard errors and the covariate's .anova F against GLS at
    // V = sigma_a2 ZKZ' + sigma_e2 I: sqrt(diag((X'V^-1 X)^-1)) and b^2 / var(b).
    void expect_gls_fixed_effects(double sigma_a2, double sigma_e2, double tol) const {
        const Eigen::MatrixXd cov = bluptest::gls_covariance(k_file(), idx_, recorded_.X, sigma_a2, sigma_e2);
        const Eigen::VectorXd b =
            bluptest::gls_blup(k_file(), idx_, recorded_.X, recorded_.y, sigma_a2 / (sigma_a2 + sigma_e2)).beta;
        const auto beta = table(file("R.beta"));
        ASSERT_EQ(beta.size(), 3u);
        for (int j = 0; j < 2; ++j)
            EXPECT_NEAR(std::stod(beta[j + 1][2]), std::sqrt(cov(j, j)), tol * std::sqrt(cov(j, j))) << j;
        const auto anova = table(file("R.anova"));
        ASSERT_EQ(anova.size(), 3u);  // head, the covariate, e
        const double F = b(1) * b(1) / cov(1, 1);
        EXPECT_NEAR(std::stod(anova[1][4]), F, tol * F + 1e-4);
    }

    static constexpr int N = 50, RECORDS = 34;
    testutil::TempDir dir_;
    remltest::RemlData all_, recorded_;
    std::vector<int> idx_;
    bluptest::Blup ref_;
};

// Every animal of the kinship gets its EBV, in kinship order, with the values of
// the dense BLUP: to 2e-3 of the largest with float32 products, 2e-5 with float64
// (the file keeps 6 significant digits).
TEST_F(DensePredictionRouteTest, WritesFixedEffectsThenBreedingValuesOfEveryAnimal) {
    struct Case {
        Args extra;
        double tol;
    };
    for (const Case& c : {Case{{}, 2e-3}, Case{{"--compute-precision", "float64"}, 2e-5}}) {
        const auto r = run(c.extra);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto ebv = table(file("R.ebv.txt"));
        ASSERT_EQ(ebv.size(), N + 1u);
        EXPECT_EQ(ebv[0], (std::vector<std::string>{"Sample_ID", "Ran_Effects"}));
        const double scale = ref_.u.cwiseAbs().maxCoeff();
        for (int i = 0; i < N; ++i) {
            ASSERT_EQ(ebv[i + 1].size(), 2u);
            EXPECT_EQ(ebv[i + 1][0], all_.ids[static_cast<std::size_t>(i)]);
            EXPECT_NEAR(std::stod(ebv[i + 1][1]), ref_.u(i), c.tol * scale) << i;
        }
        const auto beta = table(file("R.beta"));
        ASSERT_EQ(beta.size(), 3u);
        EXPECT_EQ(beta[0], (std::vector<std::string>{"Level", "Estimation", "SE"}));
        for (int j = 0; j < 2; ++j)
            EXPECT_NEAR(std::stod(beta[j + 1][1]), ref_.beta(j), c.tol * ref_.beta.cwiseAbs().maxCoeff() + 1e-6);
        // No fit: the residual variance is its REML estimate at h2 = 0.4.
        const double sigma_e2 = sigma_e2_at_h2();
        expect_gls_fixed_effects(sigma_e2 * 0.4 / 0.6, sigma_e2, c.tol);
        const auto anova = table(file("R.anova"));
        EXPECT_EQ(anova[0], (std::vector<std::string>{"Factor", "Df", "SumSq", "MeanSq", "F", "Pr_F"}));
        // .beta and .anova are written before the breeding values on this route.
        EXPECT_LE(testutil::fs::last_write_time(file("R.beta")), testutil::fs::last_write_time(file("R.anova")));
        EXPECT_LE(testutil::fs::last_write_time(file("R.anova")), testutil::fs::last_write_time(file("R.ebv.txt")));
        EXPECT_NE(r.err.find("👏 Predicted breeding values were saved in R.ebv.txt"), std::string::npos);
        const std::string log = testutil::read_file(file("R.log"));
        EXPECT_EQ(log.find("👏 Predicted breeding values"), std::string::npos);
        EXPECT_NE(log.find("✅ Using input heritability: h² = 0.4\n"), std::string::npos);
        EXPECT_NE(log.find("👉 Breeding values of 50 individuals will be predicted\n"), std::string::npos);
        EXPECT_NE(log.find("😊 All finished!"), std::string::npos);
    }
}

// With --reliability the EBV file gains SE, PEV and reliability from the inverse
// of the mixed-model equations, scaled by the REML residual variance at the given
// h2 (no fit here), reliability against each animal's sigma_a2 K_ii in every
// method; skip leaves the two columns.
TEST_F(DensePredictionRouteTest, ReliabilityColumnsComeFromTheInverseOfTheMixedModelEquations) {
    for (const char* method : {"auto", "full-mme", "observed-exact"}) {
        const auto r = run({"--compute-precision", "float64", "--reliability", "--dense-reliability-method", method});
        ASSERT_EQ(r.status, 0) << r.err;
        const auto ebv = table(file("R.ebv.txt"));
        ASSERT_EQ(ebv.size(), N + 1u);
        EXPECT_EQ(ebv[0], (std::vector<std::string>{"Sample_ID", "Ran_Effects", "SE", "PEV", "Reliability"}));
        const double sigma_e2 = sigma_e2_at_h2(), sigma_a2 = sigma_e2 * 0.4 / 0.6;
        const Eigen::MatrixXd K_file = k_file();
        for (int i = 0; i < N; ++i) {
            const double pev = ref_.c_inverse(2 + i, 2 + i) * sigma_e2;
            const double variance = sigma_a2 * K_file(i, i);
            EXPECT_NEAR(std::stod(ebv[i + 1][3]), pev, 1e-4 * pev) << method << " " << i;
            EXPECT_NEAR(std::stod(ebv[i + 1][2]), std::sqrt(pev), 1e-4 * std::sqrt(pev));
            EXPECT_NEAR(std::stod(ebv[i + 1][4]), std::max(0.0, 1.0 - pev / variance), 1e-4) << method << " " << i;
        }
        const std::string log = testutil::read_file(file("R.log"));
        EXPECT_NE(log.find(std::string("   Dense reliability method: ") + method), std::string::npos);
        EXPECT_NE(log.find("   PEV scale: no REML fit; using the REML residual variance at the given h2, sigma_e2="),
                  std::string::npos);
    }
    const auto r = run({"--reliability", "--dense-reliability-method", "skip"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto ebv = table(file("R.ebv.txt"));
    EXPECT_EQ(ebv[0], (std::vector<std::string>{"Sample_ID", "Ran_Effects"}));
    EXPECT_NE(testutil::read_file(file("R.log"))
                  .find("⚠️  Reliability requested but could not be calculated; EBV file will omit PEV/Reliability."),
              std::string::npos);
}

TEST_F(DensePredictionRouteTest, FailuresEndWithStatusOneAndNoPartialResults) {
    // A result that cannot be moved into place: a non-empty folder under its name.
    testutil::fs::create_directories(file("R.ebv.txt/keep"));
    auto r = run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("R.ebv.txt"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(file("R.beta")));
    EXPECT_FALSE(exists(file("R.anova")));
    testutil::fs::remove_all(file("R.ebv.txt"));

    // An output that would replace an input is refused before anything is read.
    testutil::fs::copy_file(file("p.txt"), file("R.beta"));
    r = testutil::run_quennix({"--predict", "--h2", "0.4", "--kin-file", "G", "--phefile", "R.beta", "--phe-pos", "2",
                               "--out", "R"},
                              dir_.path().string());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Output file R.beta would overwrite the input file R.beta"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(file("R.ebv.txt")));

    // A heritability outside (0, 1) is refused by the prediction.
    r = run({"--h2", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("H2 must be (0,1)"), std::string::npos) << r.err;
}

// A number that is not finite never reaches a result file: a trait so large
// that its squares overflow stops the run as a numerical failure with nothing
// written, and a fit stopped by its iteration limit writes NA for its SEs.
TEST_F(DensePredictionRouteTest, NoResultFileHoldsANumberThatIsNotFinite) {
    remltest::RemlData huge = recorded_;
    huge.y *= 1e306;
    remltest::write_phenotypes(file("huge.txt"), huge);
    auto r = testutil::run_quennix({"--predict", "--h2", "0.4", "--kin-file", "G", "--phefile", "huge.txt",
                                    "--phe-pos", "2", "--qcovar-pos", "3", "--out", "H"},
                                   dir_.path().string());
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("is not a finite number"), std::string::npos) << r.err;
    for (const char* out : {"H.beta", "H.anova", "H.ebv.txt"}) EXPECT_FALSE(exists(file(out))) << out;

    r = testutil::run_quennix({"--reml", "--var-method", "direct", "--max-iter", "1", "--predict", "--kin-file", "G",
                               "--phefile", "p.txt", "--phe-pos", "2", "--qcovar-pos", "3", "--out", "M"},
                              dir_.path().string());
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* out : {"M.variance_components.txt", "M.beta", "M.anova", "M.ebv"}) {
        if (!exists(file(out))) continue;
        const std::string text = testutil::read_file(file(out));
        EXPECT_EQ(text.find("nan"), std::string::npos) << out << "\n" << text;
        EXPECT_EQ(text.find("inf"), std::string::npos) << out << "\n" << text;
    }
    EXPECT_NE(testutil::read_file(file("M.variance_components.txt")).find("SE=NA"), std::string::npos);
}

// The number after `label` on the line of `path` that starts with it (after blanks).
double number_after(const std::string& path, const std::string& label) {
    for (const std::string& line : testutil::read_lines(path)) {
        const std::size_t at = line.find_first_not_of(' ');
        if (at != std::string::npos && line.compare(at, label.size(), label) == 0)
            return std::stod(line.substr(at + label.size()));
    }
    ADD_FAILURE() << label << " not in " << path;
    return 0.0;
}

// After REML the breeding values are those of the fitted h2, the PEV scale is the
// REML residual variance, and the files follow the result file in the order
// .ebv, .beta, .anova.
TEST_F(DensePredictionRouteTest, AfterRemlBreedingValuesAndReliabilitiesUseTheFittedVariances) {
    const Args reml = {"--reml", "--var-method", "direct", "--kin-file", "G", "--phefile", "p.txt", "--phe-pos", "2",
                       "--qcovar-pos", "3", "--predict", "--reliability", "--out", "R"};
    const auto r = testutil::run_quennix(reml, dir_.path().string());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string summary = file("R.variance_components.txt");
    const double h2 = number_after(summary, "h2: ");
    const double sigma_e2 = number_after(summary, "Residual");
    ASSERT_GT(h2, 0.01);
    ASSERT_LT(h2, 0.99);
    const bluptest::Blup ref = bluptest::henderson(k_file(), idx_, recorded_.X, recorded_.y, h2);
    // The fixed effects at the fitted variances, not at the residual mean square
    // left after the breeding values, which this fixture puts far from sigma_e2.
    const testutil::FileEstimates fitted = testutil::estimates_in(testutil::read_file(summary));
    ASSERT_GT(sigma_e2 / ref.residual_ms, 1.3);
    expect_gls_fixed_effects(fitted.sigma_a2, fitted.sigma_e2, 1e-3);

    const auto ebv = table(file("R.ebv"));
    ASSERT_EQ(ebv.size(), N + 1u);
    EXPECT_EQ(ebv[0], (std::vector<std::string>{"Sample_ID", "Ran_Effects", "SE", "PEV", "Reliability"}));
    const double scale = ref.u.cwiseAbs().maxCoeff();
    for (int i = 0; i < N; ++i) {
        EXPECT_EQ(ebv[i + 1][0], all_.ids[static_cast<std::size_t>(i)]);
        EXPECT_NEAR(std::stod(ebv[i + 1][1]), ref.u(i), 2e-3 * scale) << i;
        const double pev = ref.c_inverse(2 + i, 2 + i) * sigma_e2;
        EXPECT_NEAR(std::stod(ebv[i + 1][3]), pev, 1e-4 * pev) << i;
    }
    EXPECT_LE(testutil::fs::last_write_time(summary), testutil::fs::last_write_time(file("R.ebv")));
    EXPECT_LE(testutil::fs::last_write_time(file("R.ebv")), testutil::fs::last_write_time(file("R.beta")));
    EXPECT_LE(testutil::fs::last_write_time(file("R.beta")), testutil::fs::last_write_time(file("R.anova")));
    const std::string log = testutil::read_file(file("R.log"));
    for (const char* line : {"🔮 Starting EBV Prediction\n", "👉 Total individuals in kinship: 50\n",
                             "👉 Phenotyped individuals: 34\n", "   PEV scale: using REML residual variance sigma_e2=",
                             "✅ EBV prediction completed\n   Output file: R.ebv\n   Number of individuals: 50\n",
                             "😊 All finished!"})
        EXPECT_NE(log.find(line), std::string::npos) << line;

    // A prediction file that cannot be written ends the run with status 1 and a
    // message naming it; the result file of the REML stays, no prediction file does.
    testutil::fs::remove(file("R.ebv"));
    testutil::fs::create_directories(file("R.ebv/keep"));
    testutil::fs::remove(file("R.beta"));
    testutil::fs::remove(file("R.anova"));
    const auto failed = testutil::run_quennix(reml, dir_.path().string());
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.err.find("Cannot open output file: R.ebv"), std::string::npos) << failed.err;
    EXPECT_TRUE(exists(summary));
    EXPECT_FALSE(exists(file("R.beta")));
    EXPECT_FALSE(exists(file("R.anova")));
}

}  // namespace

}  // namespace quennix
