// End to end: HE regression through the multi-kernel and the dense
// single-trait routes, and the multi-component prediction run, on small kernel
// files and a phenotype table.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>

#include "core/run_log.h"
#include "genotype/kinship_files.h"
#include "reml_multi/he_regression.h"
#include "reml_multi/lowrank_reml.h"
#include "reml_multi/multi_fixtures.h"
#include "reml_multi/pcg_slq_evaluation.h"
#include "reml_multi/pcg_slq_reml.h"
#include "reml_reference.h"
#include "test_util.h"

namespace quennix {

namespace {

using Args = std::vector<std::string>;
using namespace multi_fixtures;
using testutil::fs::exists;

// Cuts at each tab and keeps empty cells between two tabs, but an empty cell after a final tab is
// lost: "a\t\tb" gives three cells, "a\t" gives one. An empty line gives no cells.
std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> cells;
    std::stringstream ss(line);
    for (std::string cell; std::getline(ss, cell, '\t');) cells.push_back(cell);
    return cells;
}

// 70 animals in two kernels (written in single precision, kept here as read
// back); the phenotype table lists `records` of them in its own order.
class HeAndPrediction : public ::testing::Test {
protected:
    // Sizes every kernel and also acts as the modulus of the record shuffles below, so a new value
    // must stay prime to their multipliers 11, 13 and 17, or animals would repeat.
    static constexpr int N = 70;
    testutil::TempDir dir;
    std::vector<std::string> ids;
    // Index 0 is the kernel written as G and index 1 the one written as D, the same order as the
    // components A and D on the command line. Rows follow ids, not the phenotype table.
    std::vector<Eigen::MatrixXd> kernels;
    // One value per animal in kernel order and at full precision. The runs see only the rounded
    // text of it, which is why aligned_to rounds as well.
    Eigen::VectorXd yall;
    Eigen::VectorXd age;

    void SetUp() override {
        for (int i = 0; i < N; ++i) ids.push_back("an" + std::to_string(500 + i));
        const std::vector<Eigen::MatrixXd> exact = {family_kernel(N, 5, 300, 201), group_kernel(N, 6)};
        for (std::size_t k = 0; k < exact.size(); ++k) {
            // The expected values must come from the same numbers as the run reads. Casting to
            // float before writing and back to double afterwards gives kernels the rounding of the
            // stored file, so no difference is left to explain at a tolerance of 1e-6.
            const Eigen::MatrixXf f = exact[k].cast<float>();
            WriteGRMBin(dir.file(k == 0 ? "G" : "D"), f, ids, std::cout);
            kernels.push_back(f.cast<double>());
        }
        age = 10.0 * design(N, 202).col(1);
        Eigen::MatrixXd X(N, 2);
        // The comma initializer sets two N x 1 blocks side by side: the intercept in column 0 and
        // the age in column 1, the order that aligned_to repeats.
        X << Eigen::VectorXd::Ones(N), age;
        yall = simulate_y(kernels, X, Eigen::Vector2d(10, 0.05), vec({2.0, 1.0, 1.5}), 203);
    }

    // Replaces phe.txt, so it has to run before the program does. The columns are ID, WT and AGE,
    // hence --phe-pos 2 and --qcovar-pos 3 in the commands. The stream keeps its default
    // precision, and number_text_of relies on that to reproduce the written values.
    void write_phenotypes(const std::vector<int>& records) const {
        std::ostringstream phe;
        phe << "ID\tWT\tAGE\n";
        for (int i : records) phe << ids[static_cast<std::size_t>(i)] << "\t" << yall[i] << "\t" << age[i] << "\n";
        testutil::write_file(dir.file("phe.txt"), phe.str());
    }

    // The options shared by the two-kernel runs, with the caller's options added at the end. All
    // outputs start with M in the test's directory, so a second run in one test writes over the
    // results of the first, and they must be read before it.
    Args multi(const Args& extra) const {
        Args args = {"--reml", "--multi-kins", dir.file("G") + "," + dir.file("D"), "--component-names", "A,D",
                     "--phefile", dir.file("phe.txt"), "--phe-pos", "2", "--qcovar-pos", "3", "--out", dir.file("M")};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    // What the run fits on: the kernels aligned to the records, the design and
    // the response as the phenotype file holds them (six significant digits).
    struct Records {
        // Each one is n x n for n records and stays in the order G, D.
        std::vector<Eigen::MatrixXd> kernels;
        Eigen::MatrixXd X;
        Eigen::VectorXd y;
    };
    // Rebuilds in memory what the program should arrive at after matching IDs. With records {0,
    // 11, 22}, entry (1, 2) of an aligned kernel is K(11, 22), and row 1 of X and y belongs to
    // animal 11.
    Records aligned_to(const std::vector<int>& records) const {
        const auto n = static_cast<Eigen::Index>(records.size());
        Records r;
        for (const auto& K : kernels) {
            Eigen::MatrixXd A(n, n);
            for (Eigen::Index a = 0; a < n; ++a)
                for (Eigen::Index b = 0; b < n; ++b)
                    A(a, b) = K(records[static_cast<std::size_t>(a)], records[static_cast<std::size_t>(b)]);
            r.kernels.push_back(A);
        }
        r.X.resize(n, 2);
        r.y.resize(n);
        for (Eigen::Index j = 0; j < n; ++j) {
            const int i = records[static_cast<std::size_t>(j)];
            // The detour through text gives the value that the program parses: 12.3456789 is
            // written as 12.3457 and must enter the expected fit as 12.3457.
            r.y[j] = std::stod(number_text_of(yall[i]));
            r.X(j, 0) = 1.0;
            r.X(j, 1) = std::stod(number_text_of(age[i]));
        }
        return r;
    }

    // The HE fit of the run, from the library on the records.
    MultiComponentREMLResult he_of(const std::vector<int>& records) const {
        const Records r = aligned_to(records);
        TempLog t;
        return estimateVarianceByHE(r.kernels, r.y, {"A", "D"}, t.log, HE_DEFAULT_MAX_PAIRS, &r.X);
    }

    // Must format exactly as write_phenotypes does. If one of the two gets another precision, the
    // expected fits no longer use the data of the run.
    static std::string number_text_of(double x) {
        std::ostringstream s;
        s << x;
        return s.str();
    }

    // The EBV table as ID -> values (components, then total).
    std::map<std::string, std::vector<double>> ebv_table(const std::string& header) const {
        const auto lines = testutil::read_lines(dir.file("M.ebv.total.txt"));
        std::map<std::string, std::vector<double>> table;
        EXPECT_FALSE(lines.empty());
        // The expectation above records a failure but does not leave the function, and a fatal
        // assertion cannot be used where a value is returned. This return keeps lines[0] from
        // being read in an empty vector.
        if (lines.empty()) return table;
        EXPECT_EQ(lines[0], header);
        for (std::size_t i = 1; i < lines.size(); ++i) {
            const auto cells = split_tabs(lines[i]);
            std::vector<double> values;
            for (std::size_t c = 1; c < cells.size(); ++c) values.push_back(std::stod(cells[c]));
            // A repeated ID replaces its earlier row, which makes the table smaller than the list
            // of IDs. The size check in expect_dense_blup then catches it.
            table[cells[0]] = values;
        }
        return table;
    }
};

TEST_F(HeAndPrediction, MultiKernelHeWritesTheReportWithoutTraceOrLikelihood) {
    std::vector<int> records;
    // Leaves out the 10 values of i with remainder 3 by 7, so 60 records remain. As 11 is prime to
    // 70, the products modulo 70 are distinct and no animal has two records: i = 1 gives 11, i = 7
    // gives 77 - 70 = 7.
    for (int i = 0; i < N; ++i)
        if (i % 7 != 3) records.push_back((i * 11) % N);
    write_phenotypes(records);
    // HE does not iterate and writes no trace. A trace left under the same prefix would look like
    // part of this run, so the test plants one and expects it to be gone afterwards.
    testutil::write_file(dir.file("M.iteration.csv"), "an older run\n");
    const auto r = testutil::run_quennix(multi({"--he"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(exists(dir.file("M.iteration.csv")));

    const std::string log = testutil::read_file(dir.file("M.log"));
    // Each piece is looked for on its own, so the order of the pieces in the log is not tested.
    // The pair count follows from the 60 records: 60 * 59 / 2 = 1770, below the limit of 100000.
    for (const std::string& piece :
         {std::string("👉 Multi-component REML method: HE regression\n"),
          std::string("=== Multi-Component HE Regression Analysis ===\n\t70 individuals were detected in the kinship "
                      "file.\n60 samples loaded\n"),
          std::string("\n🧮 Using HE (Haseman-Elston) regression...\n   Fast and robust variance component "
                      "estimation\n\n   REML iterations will be skipped because --he/--he-regression was specified.\n"
                      "   HE max pairs: 100000\n\n"),
          std::string("🧮 HE (Haseman-Elston) Regression Analysis\n"), std::string("Total possible pairs: 1770\n"),
          std::string("Log-Likelihood: NA (HE regression is not likelihood-based)\n"),
          std::string("✓ Results saved to: ") + dir.file("M.multi_component.txt") + "\n"})
        EXPECT_NE(log.find(piece), std::string::npos) << piece;
    EXPECT_EQ(log.find("Iteration trace saved"), std::string::npos);

    const std::string result = testutil::read_file(dir.file("M.multi_component.txt"));
    EXPECT_NE(result.find("Method: HE regression\n"), std::string::npos) << result;
    EXPECT_NE(result.find("REML engine: HE regression\n\nIterations: 0\n"
                          "Log-Likelihood: NA (HE regression is not likelihood-based)\n"),
              std::string::npos)
        << result;
    // A step method belongs to the iterative engines, so the HE report must not name one.
    EXPECT_EQ(result.find("Step method:"), std::string::npos);
    // The variances are those of the records aligned to the kernels.
    const MultiComponentREMLResult expected = he_of(records);
    const auto lines = testutil::read_lines(dir.file("M.multi_component.txt"));
    const auto title = std::find(lines.begin(), lines.end(), "Variance Components:");
    // The table rows for A, D and the residual stand 3, 4 and 5 lines below the title. The check
    // makes sure that the last of them exists before the loop reads it.
    ASSERT_LT(title + 5, lines.end());
    // The variance is cut from its fixed-width column, 15 characters from position 20. Two printed
    // decimals can be off by 0.005, and the tolerance of 0.006 leaves a little room above that. A
    // change of the column widths breaks this parse.
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(std::stod((title + 3 + k)->substr(20, 15)), expected.sigma[k], 0.006) << k;
}

TEST_F(HeAndPrediction, SingleKernelHeThroughTheDenseRouteAndItsPrediction) {
    std::vector<int> records;
    // Every animal has a record, listed in kernel order, so this test covers the report and the
    // output files rather than the alignment.
    for (int i = 0; i < N; ++i) records.push_back(i);
    write_phenotypes(records);
    // Written out in full because multi() always passes --multi-kins, whereas this route takes one
    // kernel by --kin-file. The prefix S keeps its outputs apart from M.
    const Args args = {"--reml", "--he", "--kin-file", dir.file("G"), "--phefile", dir.file("phe.txt"), "--phe-pos",
                       "2", "--qcovar-pos", "3", "--predict", "--out", dir.file("S")};
    const auto r = testutil::run_quennix(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string log = testutil::read_file(dir.file("S.log"));
    for (const std::string& piece :
         {std::string("\n🏃 Start HE regression variance component analysis!\n\n   REML iterations will be skipped "
                      "because --he/--he-regression was specified.\n   HE max pairs: 100000\n") +
              std::string(80, '=') + "\n\n",
          std::string("📊 Single-Component Analysis Results\n"),
          std::string("✅ HE Regression Analysis Completed\n") + std::string(80, '=') +
              "\n   Method:       HE regression\n   Heritability: h² = ",
          std::string("🔮 Starting EBV Prediction\n"), std::string("😊 All finished!\n")})
        EXPECT_NE(log.find(piece), std::string::npos) << piece;
    // The kernels are stored in single precision, yet the log of this route must not carry the
    // single-precision mark.
    EXPECT_EQ(log.find("[float32]"), std::string::npos);
    const std::string result = testutil::read_file(dir.file("S.variance_components.txt"));
    EXPECT_NE(result.find("Single-Component Analysis Results\n"), std::string::npos);
    EXPECT_NE(result.find("Log-Likelihood: NA (HE regression is not likelihood-based)\n"), std::string::npos);
    EXPECT_NE(result.find("                   G"), std::string::npos) << result;  // named after the kinship file
    EXPECT_FALSE(exists(dir.file("S.iteration.csv")));
    // With --predict, the same command that estimates the variances also writes these three files.
    // Only their presence is checked here, not their values.
    for (const char* suffix : {".ebv", ".beta", ".anova"}) EXPECT_TRUE(exists(dir.file(std::string("S") + suffix)));
}

// The breeding values of the run equal the textbook BLUP at the run's variances.
void expect_dense_blup(const std::map<std::string, std::vector<double>>& table,
                       const std::vector<Eigen::MatrixXd>& kernels, const std::vector<std::string>& ids,
                       const std::vector<int>& records, const Eigen::VectorXd& y, const Eigen::MatrixXd& X,
                       const Eigen::VectorXd& sigma) {
    const auto n = static_cast<Eigen::Index>(records.size());
    const auto N = static_cast<Eigen::Index>(ids.size());
    // Z has one row per record with a single 1 in the column of its animal. For three animals and
    // records {2, 0}, row 0 picks animal 2 and row 1 picks animal 0. Z K Z' is therefore the
    // kernel in record order, and Z' carries record values back to the animals.
    Eigen::MatrixXd Z = Eigen::MatrixXd::Zero(n, N);
    for (Eigen::Index r = 0; r < n; ++r) Z(r, records[static_cast<std::size_t>(r)]) = 1.0;
    // The third variance is the residual one and enters on the diagonal only. The two kernel parts
    // are added to it in the next line.
    Eigen::MatrixXd V = sigma[2] * Eigen::MatrixXd::Identity(n, n);
    for (int k = 0; k < 2; ++k) V += sigma[k] * Z * kernels[static_cast<std::size_t>(k)] * Z.transpose();
    // The weights of the records after the fixed effects are fitted. The same vector serves both
    // components, so it is solved for once.
    const Eigen::VectorXd alpha = reference::ridged_gls(V, X, y).alpha;
    // A fatal assertion here leaves this helper but not the calling test. Equal sizes, together
    // with the lookup of every ID below, prove that the table holds exactly the animals of the
    // kernels.
    ASSERT_EQ(table.size(), ids.size());
    for (int k = 0; k < 2; ++k) {
        // The full kernel is used, not its record block, so animals without a record also get a
        // value through their relatives. Its length is therefore N and not n.
        const Eigen::VectorXd u = sigma[k] * kernels[static_cast<std::size_t>(k)] * Z.transpose() * alpha;
        for (Eigen::Index a = 0; a < N; ++a) {
            const auto& row = table.at(ids[static_cast<std::size_t>(a)]);
            ASSERT_EQ(row.size(), 3u);
            EXPECT_NEAR(row[static_cast<std::size_t>(k)], u[a], 2e-6) << ids[static_cast<std::size_t>(a)];
        }
    }
    // The total is compared with the sum of the written components. The tolerance is room for
    // three values that are each off by half a unit in the sixth decimal: 3 * 0.5e-6 = 1.5e-6.
    for (const auto& [id, row] : table) EXPECT_NEAR(row[2], row[0] + row[1], 1.5e-6) << id;
}

TEST_F(HeAndPrediction, PredictionWritesComponentAndTotalBreedingValues) {
    struct Case {
        std::vector<int> records;
        const char* variant_line;
    };
    // The first case has all 70 animals in kernel order and expects the plain message. The second
    // leaves out 14 of them and shuffles the other 56, which makes the run report the variant
    // marked "(Fixed)". Both must give the same textbook values.
    std::vector<Case> cases(2);
    for (int i = 0; i < N; ++i) cases[0].records.push_back(i);
    cases[0].variant_line = "\n🏃 Multi-component breeding value prediction...\n   Samples: 70\n";
    for (int i = 0; i < N; ++i)
        if (i % 5 != 2) cases[1].records.push_back((i * 13) % N);
    cases[1].variant_line = "\n🏃 Multi-component breeding value prediction (Fixed)...\n   Samples with phenotype: 56\n";
    for (const Case& c : cases) {
        write_phenotypes(c.records);
        // --reliability is accepted with a warning and the run still succeeds. The header checked
        // below has no column for it.
        const auto r = testutil::run_quennix(multi({"--he", "--predict", "--reliability"}));
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string log = testutil::read_file(dir.file("M.log"));
        for (const std::string& piece :
             {std::string("=== Multi-Component Prediction ===\n"),
              std::string("\n🏃 Step 1: Estimating variance components...\n   Using HE regression; REML iterations "
                          "will be skipped.\n   HE max pairs: 100000\n"),
              std::string("\n🏃 Step 2: Predicting breeding values...\n⚠️  --reliability is not yet supported for "
                          "multi-component EBV; component EBV output will omit PEV/Reliability.\n"),
              std::string(c.variant_line), std::string("✓ All breeding values saved successfully\n")})
            EXPECT_NE(log.find(piece), std::string::npos) << piece;
        EXPECT_TRUE(exists(dir.file("M.multi_component.txt")));

        const Records fit = aligned_to(c.records);
        // The variances come from the library fit and not from the result file, whose rounded
        // numbers would be too coarse for a tolerance of 2e-6.
        expect_dense_blup(ebv_table("ID\tEBV_A\tEBV_D\tEBV_Total"), kernels, ids, c.records, fit.y, fit.X,
                          he_of(c.records).sigma);
    }
}

// The matrix-free and low-rank engines hand their variance components to the
// prediction: the breeding values are the textbook BLUP at the components the
// engine's own fit gives on the records (the float path reads every kernel
// again in double precision for the prediction).
TEST_F(HeAndPrediction, PredictionAfterPcgSlqAndLowRankFits) {
    std::vector<int> all, some;
    for (int i = 0; i < N; ++i) all.push_back(i);
    // Drops the 12 values of i with remainder 1 by 6, which leaves 58 shuffled records. 17 is
    // prime to 70, so none repeats.
    for (int i = 0; i < N; ++i)
        if (i % 6 != 1) some.push_back((i * 17) % N);
    // Repeats the fit of the run inside the test. The estimates depend on random probes, so the
    // probe count, distribution and seed must be the defaults of the program; with another seed
    // the variances would differ by more than the comparison allows.
    auto pcg_slq = [](const Records& r, ComputePrecision precision) {
        TempLog t;
        // The kernel type and the precision argument have to agree, hence the separate call. The
        // cast loses nothing, since these values were floats before they were widened in SetUp.
        if (precision == PRECISION_FLOAT32) {
            std::vector<Eigen::MatrixXf> single;
            for (const auto& K : r.kernels) single.push_back(K.cast<float>());
            return estimateVarianceByREML_PCG_SLQ(single, r.X, r.y, {"A", "D"}, t.log, 30, 48,
                                                  MULTI_PCG_SLQ_LANCZOS_STEPS, MULTI_PCG_SLQ_MAXIT, MULTI_PCG_SLQ_TOL,
                                                  SLQ_PROBE_RADEMACHER, 20260422ULL, STEP_DEFAULT, precision);
        }
        return estimateVarianceByREML_PCG_SLQ(r.kernels, r.X, r.y, {"A", "D"}, t.log, 30, 48,
                                              MULTI_PCG_SLQ_LANCZOS_STEPS, MULTI_PCG_SLQ_MAXIT, MULTI_PCG_SLQ_TOL,
                                              SLQ_PROBE_RADEMACHER, 20260422ULL, STEP_DEFAULT, precision);
    };
    struct Case {
        Args options;
        // Points to one of the two lists above, which outlive the cases.
        const std::vector<int>* records;
        const char* variant_line;
        // The in-process fit that matches the options. It is called only after the run, on the
        // records of the same case.
        std::function<MultiComponentREMLResult(const Records&)> fit;
    };
    const char* simple = "\n🏃 Multi-component breeding value prediction...\n";
    const char* fixed = "\n🏃 Multi-component breeding value prediction (Fixed)...\n";
    // The default engine runs on both record sets to reach both prediction variants. The double
    // precision and low-rank engines run on the shuffled subset, where an alignment mistake would
    // show.
    const std::vector<Case> cases = {
        {{}, &some, fixed, [&](const Records& r) { return pcg_slq(r, PRECISION_FLOAT32); }},
        {{}, &all, simple, [&](const Records& r) { return pcg_slq(r, PRECISION_FLOAT32); }},
        {{"--compute-precision", "float64"}, &some, fixed,
         [&](const Records& r) { return pcg_slq(r, PRECISION_FLOAT64); }},
        {{"--multi-var-method", "lowrank"}, &some, fixed,
         [](const Records& r) {
             TempLog t;
             // No low-rank option is on the command line, so the ratio of 0.95 and the rank limit
             // of 800 must stay equal to the defaults of the program.
             return estimateVarianceByREML_LowRank(r.kernels, r.X, r.y, {"A", "D"}, t.log, 30, 0.95, 800,
                                                   STEP_DEFAULT);
         }},
    };
    for (const Case& c : cases) {
        // Names the failing case by its last option, such as "float64" or "lowrank". The default
        // case has no options, and back() on an empty vector is undefined.
        SCOPED_TRACE(c.options.empty() ? std::string("default") : c.options.back());
        write_phenotypes(*c.records);
        Args extra = c.options;
        extra.push_back("--predict");
        const auto r = testutil::run_quennix(multi(extra));
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string log = testutil::read_file(dir.file("M.log"));
        for (const std::string& piece : {std::string("=== Multi-Component Prediction ===\n"),
                                         std::string("\n🏃 Step 1: Estimating variance components...\n"),
                                         std::string("\n🏃 Step 2: Predicting breeding values...\n"),
                                         std::string(c.variant_line)})
            EXPECT_NE(log.find(piece), std::string::npos) << piece;
        EXPECT_TRUE(exists(dir.file("M.multi_component.txt")));
        // Unlike HE, these engines iterate, so a trace belongs to their output even when a
        // prediction follows.
        EXPECT_TRUE(exists(dir.file("M.iteration.csv")));
        const Records on = aligned_to(*c.records);
        const MultiComponentREMLResult fit = c.fit(on);
        // expect_dense_blup reads sigma[2] without a check of its own.
        ASSERT_EQ(fit.sigma.size(), 3);
        expect_dense_blup(ebv_table("ID\tEBV_A\tEBV_D\tEBV_Total"), kernels, ids, *c.records, on.y, on.X, fit.sigma);
    }
}

TEST_F(HeAndPrediction, PredictionStopsWhenASecondKernelLacksAnId) {
    std::vector<int> records;
    // Animals 0 to 68 have a record. The last one is left out so that its absence from the second
    // kernel does not disturb the variance step.
    for (int i = 0; i < N - 1; ++i) records.push_back(i);
    write_phenotypes(records);
    // The second kernel without the last animal, which has no record.
    std::vector<std::string> fewer(ids.begin(), ids.end() - 1);
    // Replaces the D files from SetUp by a kernel of 69 animals. The missing animal is the last
    // row and column, so the top left corner still matches the shortened ID list.
    WriteGRMBin(dir.file("D"), kernels[1].topLeftCorner(N - 1, N - 1).cast<float>(), fewer, std::cout);
    const auto r = testutil::run_quennix(multi({"--he", "--predict"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("❎ Error: Complete kinship " + dir.file("D") + " does not contain all IDs from " +
                         dir.file("G") + "\n"),
              std::string::npos)
        << r.err;
    // The variance step needs only the animals with records and has already written its result.
    // The stop comes in the prediction, which needs every ID of the first kernel in the second,
    // and no table of breeding values may be left behind.
    EXPECT_TRUE(exists(dir.file("M.multi_component.txt")));
    EXPECT_FALSE(exists(dir.file("M.ebv.total.txt")));
}

}  // namespace

}  // namespace quennix
