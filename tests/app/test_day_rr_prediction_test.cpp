// The prediction branch of the dense random-regression test-day run: the built
// program with --predict (and --reliability) on a kinship file and test-day
// records, its five files against Henderson's equations at the printed
// variances, and the branch's warnings and file failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <limits>
#include <sstream>

#include "app/test_day_rr_prediction.h"
#include "core/run_log.h"
#include "genotype/kinship_files.h"
#include "test_util.h"
#include "testday/dense_rr_evaluation.h"
#include "testday/rr_fixture.h"
#include "testday/test_day_data.h"

namespace quennix {

namespace {

using Args = std::vector<std::string>;
using rrfix::contains;
using rrfix::split_tabs;

// The b x b matrix printed after `title` in the result file, rows "  a\tb...".
Eigen::MatrixXd printed_matrix(const std::vector<std::string>& lines, const std::string& title, int b) {
    // The title must equal a whole line, trailing colon included. at[1 + i] is then matrix row i,
    // since the rows follow the title with no line between them.
    const auto at = std::find(lines.begin(), lines.end(), title);
    EXPECT_NE(at, lines.end()) << title;
    Eigen::MatrixXd M(b, b);
    for (int i = 0; i < b; ++i) {
        // Dropping the two-space indent lets the first cell parse like the others. cells.at throws
        // if a row holds fewer than b values.
        const std::vector<std::string> cells = split_tabs(at[1 + i].substr(2));
        for (int j = 0; j < b; ++j) M(i, j) = std::stod(cells.at(static_cast<std::size_t>(j)));
    }
    return M;
}

// 60 pedigree animals (10 without records) and "U", unrelated to all of them.
class TestDayPrediction : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each TEST_F, so files a test finds under R come from its
    // own runs.
    testutil::TempDir dir;
    rrfix::Simulated s = rrfix::simulate(60, 300, 10, 4861);
    std::vector<std::string> ids;
    Eigen::MatrixXd K;  // as the run reads it back from single precision

    void SetUp() override {
        ids = s.ids;
        ids.push_back("U");
        // Rows and columns follow ids. The zero fill leaves U, at index 60, with no relationship
        // to anyone, and only its diagonal of 1 is set.
        Eigen::MatrixXf Kf = Eigen::MatrixXf::Zero(61, 61);
        Kf.topLeftCorner(60, 60) = s.A.cast<float>();
        Kf(60, 60) = 1.0f;
        WriteGRMBin(dir.file("G"), Kf, ids, std::cout);
        // Widening the rounded floats, instead of keeping s.A, gives the expected values the same
        // kinship that the program reads from G.
        K = Kf.cast<double>();
        testutil::write_file(dir.file("td.txt"), rrfix::file_text(s));
    }

    // The prefix R is shared by all calls, so a second run in one test writes over the first one's
    // files. The extra options go last.
    testutil::RunResult run(const Args& extra) const {
        Args args = {"--reml", "--test-day", "--rr-order", "2", "--dim-col", "3", "--htd-col", "4",
                     "--resid-class-breaks", "150", "--kin-file", dir.file("G"), "--phefile", dir.file("td.txt"),
                     "--phe-pos", "2", "--out", dir.file("R")};
        args.insert(args.end(), extra.begin(), extra.end());
        return testutil::run_quennix(args);
    }
};

// The expected values come from a separate dense solve: the variances are read back from the
// result file, the mixed model equations are built and inverted, and solutions and PEVs are
// compared row by row.
TEST_F(TestDayPrediction, FilesAgreeWithHendersonsEquationsAtThePrintedVariances) {
    const testutil::RunResult r = run({"--predict", "--reliability"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string log = testutil::read_file(dir.file("R.log"));
    for (const std::string& line : std::vector<std::string>{
             "\n🏃 Predicting random-regression genetic and permanent-environment coefficients...\n",
          "🔎 Computing random-regression coefficient PEV/Reliability from final exact P-operator...\n",
          "   Exact RR PEV blocks: 61 animals per solve block.\n",
          "   ✓ Reliability calculated for 61 animals across 3 RR coefficients.\n",
          "✓ Random-regression coefficients saved to: " + dir.file("R.rrcoef") + "\n",
          "✓ Random-regression curves saved to: " + dir.file("R.rrcurve") + "\n",
          "✓ 305-day cumulative RR summary saved to: " + dir.file("R.rr305") + "\n"})
        EXPECT_TRUE(contains(log, line)) << line;

    // Henderson's equations at the variances of the result file (six digits).
    const int b = 3;
    const std::vector<std::string> result = testutil::read_lines(dir.file("R.variance_components.txt"));
    rrfix::Covariances cov;
    // Order 2 gives b = 3 coefficients (L0, L1, L2), so each covariance is 3 x 3.
    cov.Ka = printed_matrix(result, "Genetic covariance (Ka):", b);
    cov.Kpe = printed_matrix(result, "Permanent-environment covariance (Kpe):", b);
    const auto classes = std::find(result.begin(), result.end(), "Class\tRange\tVariance");
    ASSERT_NE(classes, result.end());
    // The single break at 150 makes two residual classes. classes[0] is the header, and cell 2 of
    // the next two rows is the Variance column.
    cov.resid = Eigen::Vector2d(std::stod(split_tabs(classes[1])[2]), std::stod(split_tabs(classes[2])[2]));

    std::ostringstream quiet;
    // The column arguments 1, 2 and 3 are one less than the positions 2, 3 and 4 that run()
    // passes. Order and break must match run() too, or X would belong to another model.
    const DenseTestDayRRData data =
        read_test_day_rr_dense_data(dir.file("td.txt"), ids, 1, 2, 3, {3}, {}, 2, {150}, quiet);
    // U has no records and no relatives, so the system holds only the 60 pedigree animals. Their A
    // is replaced by the block rounded to single precision.
    rrfix::Simulated as_read = s;
    as_read.A = K.topLeftCorner(60, 60);
    const rrfix::ModelInputs in = rrfix::model_inputs(s.records, data.X, b, {150}, as_read);
    const rrfix::HendersonSystem h = rrfix::henderson_system(in, cov);
    // The full inverse serves twice: multiplied by the right-hand side it gives the solutions, and
    // its diagonal holds the prediction error variances.
    const Eigen::MatrixXd Cinv = h.C.inverse();
    const Eigen::VectorXd sol = Cinv * h.rhs;
    // The first h.p entries are fixed effects and are left out. The largest remaining solution
    // sets the tolerance, because solutions near zero could not meet a relative one with variances
    // printed to six digits.
    const double scale = sol.tail(sol.size() - h.p).cwiseAbs().maxCoeff();

    const std::vector<std::string> coef = testutil::read_lines(dir.file("R.rrcoef"));
    ASSERT_EQ(coef.size(), 62u);
    EXPECT_EQ(coef[0].rfind("ID\tGenetic_L0\tSE_Genetic_L0\tPEV_Genetic_L0\tReliability_Genetic_L0\tGenetic_L1", 0), 0u)
        << coef[0];
    // 25 = 1 ID + 2 effects x 3 coefficients x 4 columns (value, SE, PEV, reliability). The
    // permanent-environment block therefore starts at 1 + 3 x 4 = 13.
    ASSERT_EQ(split_tabs(coef[0]).size(), 25u);
    EXPECT_EQ(split_tabs(coef[0])[13], "PermanentEnv_L0");
    for (int a = 0; a < 61; ++a) {
        const std::vector<std::string> row = split_tabs(coef[static_cast<std::size_t>(1 + a)]);
        ASSERT_EQ(row.size(), 25u);
        EXPECT_EQ(row[0], ids[static_cast<std::size_t>(a)]);
        for (int k = 0; k < b; ++k) {
            // Without information U stays at the prior: a coefficient of 0, and a PEV equal to the
            // whole variance Ka(k, k) because its kinship diagonal is 1.
            const double g = a < 60 ? sol[h.genetic(a, k)] : 0.0;
            const double pev = a < 60 ? Cinv(h.genetic(a, k), h.genetic(a, k)) : cov.Ka(k, k);
            EXPECT_NEAR(std::stod(row[static_cast<std::size_t>(1 + 4 * k)]), g, 1e-3 * scale) << ids[a];
            // PEV is the third column of each group of four: for k = 1 the value is in column 5
            // and its PEV in column 7.
            EXPECT_NEAR(std::stod(row[static_cast<std::size_t>(3 + 4 * k)]), pev, 1e-3 * cov.Ka(k, k)) << ids[a];
            // A negative h.pe marks an animal without an equation for this effect, for which the
            // file must show 0.
            const double pe = (a < 60 && h.pe(a, k) >= 0) ? sol[h.pe(a, k)] : 0.0;
            EXPECT_NEAR(std::stod(row[static_cast<std::size_t>(13 + 4 * k)]), pe, 1e-3 * scale) << ids[a];
        }
    }
    EXPECT_EQ(split_tabs(coef[61])[4], "0");  // U: reliability 0
    // One header, then 11 curve rows for each of the 61 animals, U included.
    EXPECT_EQ(testutil::read_lines(dir.file("R.rrcurve")).size(), 1u + 11u * 61u);
    EXPECT_EQ(testutil::read_lines(dir.file("R.rr305")).size(), 7u + 61u);
    EXPECT_EQ(testutil::read_lines(dir.file("R.beta")).size(), 1u + static_cast<std::size_t>(data.n_fixed));
    EXPECT_TRUE(std::filesystem::exists(dir.file("R.anova")));
}

TEST_F(TestDayPrediction, WithoutReliabilityAndWhenAnOutputCannotBeWritten) {
    const testutil::RunResult plain = run({"--predict"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    // Without --reliability each coefficient has one column, so the header shrinks from 25 names
    // to 7.
    EXPECT_EQ(testutil::read_lines(dir.file("R.rrcoef"))[0],
              "ID\tGenetic_L0\tGenetic_L1\tGenetic_L2\tPermanentEnv_L0\tPermanentEnv_L1\tPermanentEnv_L2");
    EXPECT_EQ(testutil::read_lines(dir.file("R.rrcurve"))[0],
              "ID\tDIM\tGenetic\tPermanentEnv\tTotal\tResidualVar\th2_Genetic\tpe2_PermanentEnv\trepeatability");
    EXPECT_FALSE(contains(testutil::read_file(dir.file("R.log")), "🔎"));

    // A folder where the curve file belongs: an error naming it, status 1,
    // and none of the branch's files is replaced.
    const std::string coef_before = testutil::read_file(dir.file("R.rrcoef"));
    // The regular file must go first, since create_directory cannot make a folder where a file
    // stands.
    std::filesystem::remove(dir.file("R.rrcurve"));
    std::filesystem::create_directory(dir.file("R.rrcurve"));
    // Adding --reliability makes this run's coefficient table differ from the plain one, so the
    // comparison below would notice a replaced file.
    const testutil::RunResult blocked = run({"--predict", "--reliability"});
    EXPECT_EQ(blocked.status, 1);
    EXPECT_TRUE(contains(blocked.err, dir.file("R.rrcurve"))) << blocked.err;
    EXPECT_EQ(testutil::read_file(dir.file("R.rrcoef")), coef_before);
}

TEST_F(TestDayPrediction, FailedPredictionOrFixedEffectsOnlyWarn) {
    std::ostringstream quiet;
    // Order 1 and no breaks give two coefficients and one residual class, the sizes that
    // random_theta(2, 1, draws) is called with below.
    DenseTestDayRRData data = read_test_day_rr_dense_data(dir.file("td.txt"), ids, 1, 2, 3, {3}, {}, 1, {}, quiet);
    const Eigen::MatrixXd Kr = build_rr_record_kinship(K, data);
    TestDayRRDenseFit fit;
    RunOptions o;
    o.out = dir.file("F");
    o.reliability = true;

    // No usable final evaluation: both steps warn, nothing is written.
    {
        Logger log(dir.file("F.log"));
        run_test_day_rr_prediction(o, K, ids, data, fit, log);
        // The log is closed before it is read back, so the text is complete on disk.
        log.close();
        const std::string text = testutil::read_file(dir.file("F.log"));
        EXPECT_TRUE(contains(text, "⚠️  Random-regression coefficient prediction failed; coefficient and curve "
                                   "outputs were skipped.\n"));
        EXPECT_TRUE(contains(text, "⚠️  Failed to write random-regression fixed-effect/ANOVA output: "));
        for (const std::string& path : test_day_rr_prediction_paths(o.out))
            EXPECT_FALSE(std::filesystem::exists(path)) << path;
    }
    // A prediction, but fixed effects that cannot be estimated: the three
    // test-day files without .beta and .anova.
    testped::FixtureDraws draws(4862);
    fit.eval = eval_test_day_rr_dense(data, Kr, rrfix::random_theta(2, 1, draws));
    ASSERT_TRUE(fit.eval.ok);
    // The NaN goes in after the evaluation, so fit.eval stays usable and only steps that read
    // data.y from here on meet it.
    data.y[0] = std::numeric_limits<double>::quiet_NaN();
    {
        Logger log(dir.file("F.log"));
        run_test_day_rr_prediction(o, K, ids, data, fit, log);
        log.close();
        EXPECT_TRUE(contains(testutil::read_file(dir.file("F.log")),
                             "⚠️  Failed to write random-regression fixed-effect/ANOVA output: "));
        const std::vector<std::string> paths = test_day_rr_prediction_paths(o.out);
        for (std::size_t i = 0; i < paths.size(); ++i)
            EXPECT_EQ(std::filesystem::exists(paths[i]), i < 3) << paths[i];
        // 17 = 1 ID + 2 effects x 2 coefficients x 4 columns, which shows that o.reliability
        // reached the writer.
        EXPECT_EQ(split_tabs(testutil::read_lines(paths[0])[0]).size(), 17u);  // with reliabilities
    }
}

}  // namespace

}  // namespace quennix
