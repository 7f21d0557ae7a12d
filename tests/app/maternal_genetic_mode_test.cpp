// The dense maternal-genetic run end to end: the built program on a kinship
// file and records with a dam column (some dams unknown, one outside the
// kinship), its files, log lines and summary rows in both precisions, the
// identifiability warnings of few or no dams, and the units of the trait.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>

#include "app/record_models.h"
#include "core/errors.h"
#include "genotype/kinship_files.h"
#include "reml_maternal/maternal_genetic_fixture.h"
#include "test_util.h"

namespace quennix {

namespace {

using namespace mg_fixture;

// Each test works in its own temporary directory, where SetUp leaves the kinship G and the default
// records. Tests may add further record files through write_records, then start the program with
// run and read its output by prefix.
class MaternalGeneticRun : public ::testing::Test {
protected:
    testutil::TempDir dir;
    // The first three arguments add up to 24 + 8 + 150 = 182, the number of individuals the log is
    // expected to report; 24 dams and 150 records are expected there as well. Changing these
    // arguments means changing those texts.
    MaternalRecords d = make_maternal_records(24, 8, 150, 600, 3);

    void SetUp() override {
        const Eigen::MatrixXf Kf = d.K.cast<float>();
        WriteGRMBin(dir.file("G"), Kf, d.animal_ids, std::cout);
        write_records("phe.txt", 1.0, [this](std::size_t j) { return j == 7 ? std::string("outsider") : d.dams[j]; });
    }
    // The dam column comes from a callback that gets the record's index, not its ID. A test can
    // thus replace the dams, or repeat the default ones with another unit, while the covariate and
    // the underlying trait values stay the same.
    void write_records(const std::string& name, double unit, const std::function<std::string(std::size_t)>& dam) const {
        std::ostringstream phe;
        phe.precision(17);
        phe << "ID\tcov\ttrait\tdam\n";
        for (std::size_t j = 0; j < d.record_ids.size(); ++j)
            phe << d.record_ids[j] << "\t" << d.X(static_cast<Eigen::Index>(j), 1) << "\t"
                << unit * d.y[static_cast<Eigen::Index>(j)] << "\t" << dam(j) << "\n";
        testutil::write_file(dir.file(name), phe.str());
    }
    // The extra options follow the fixed ones. The column positions must agree with the header in
    // write_records, and out becomes the prefix of the files that value and exists look up.
    testutil::RunResult run(const std::string& out, const std::string& phe, const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"--reml", "--maternal-genetic", "--dam-col", "4", "--kin-file", dir.file("G"),
                                         "--phefile", dir.file(phe), "--phe-pos", "3", "--qcovar-pos", "2",
                                         "--out", dir.file(out)};
        args.insert(args.end(), extra.begin(), extra.end());
        return testutil::run_quennix(args);
    }
    // Matches the whole first word, so "h2" does not pick up the "h2+m2" row. NAN stands for a
    // missing row, and the tests rely on it: isnan detects it directly and EXPECT_NEAR fails on
    // it.
    double value(const std::string& out, const std::string& name) const {
        for (const std::string& line : testutil::read_lines(dir.file(out + ".variance_components.txt"))) {
            std::istringstream in(line);
            std::string first;
            double v = NAN;
            if (in >> first >> v && first == name) return v;
        }
        return NAN;
    }
    bool exists(const std::string& name) const { return std::filesystem::exists(dir.file(name)); }
};

TEST_F(MaternalGeneticRun, WritesTheModelsFilesWithBreedingValuesAndReliabilities) {
    const auto r = run("M", "phe.txt", {"--predict", "--reliability"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string log = testutil::read_file(dir.file("M.log"));
    // Each text is searched on its own, so this loop does not check the order of the log. The
    // counts belong together: 4 unknown dams and 1 outside the kinship make 5 records with zero
    // incidence, which leaves 145 of 150 valid in the summary.
    for (const char* line :
         {"=== Single-Trait Maternal Genetic REML Analysis ===\n",
          "\t182 individuals were detected in the kinship file.\n", "\t150 effective records...\n",
          "\t24 dams represented after filtering\n",
          "⚠️  4 records have missing/unknown dam IDs; maternal-genetic incidence is set to zero for those rows.\n",
          "⚠️  1 records have dam IDs not present in the kinship ID list; maternal-genetic incidence is set to zero for "
          "those rows.\n",
          "👉 Building record-level genetic kernel (float32 staging)...\n",
          "👉 Building record-level maternal-genetic kernel (float32 staging)...\n",
          "👉 Building record-level direct-maternal cross kernel (float32 staging)...\n",
          "   Compute precision: float32 dense kernel staging; correlated exact-AI REML remains float64.\n",
          "ℹ️  Maternal-genetic covariance model uses exact-ai only; independent multi-kernel approximations are "
          "bypassed because sigma_am must be estimated in a correlated block.\n",
          "\n🧮 Using maternal-genetic correlated exact-ai REML algorithm...\n   Maximum likelihood estimation\n\n",
          "🚀 Maternal-genetic correlated AI-REML (dense Cholesky)\n", "✓ Converged: relative LogL change < 1e-06\n",
          "📊 Single-Trait Maternal Genetic Model Results\n",
          "   Prediction/reliability requires full dense double kinship; promoting float32 GRM to float64.\n",
          "\n🏃 Predicting direct genetic and maternal-genetic effects (correlated block)...\n",
          "✓ Correlated maternal-genetic EBV calculation complete\n",
          "🔎 Computing maternal-genetic covariance PEV/Reliability from final exact P-operator...\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line;

    const std::string result = testutil::read_file(dir.file("M.variance_components.txt"));
    EXPECT_NE(result.find("Single-Trait Maternal Genetic Model Results"), std::string::npos);
    // A row that is absent or holds no number comes back as NAN, so this checks that each row
    // exists and can be read as a number.
    for (const char* row : {"Genetic", "MaternalGenetic", "DirectMaternalCov", "Residual", "h2", "m2", "e2", "h2+m2",
                            "r_am"})
        EXPECT_FALSE(std::isnan(value("M", row))) << row;
    // The correlation must follow from the printed components as covariance / sqrt(direct variance
    // * maternal variance). For example, a covariance of 0.3 with variances 1 and 0.25 gives 0.3 /
    // 0.5 = 0.6.
    EXPECT_NEAR(value("M", "r_am"),
                value("M", "DirectMaternalCov") / std::sqrt(value("M", "Genetic") * value("M", "MaternalGenetic")),
                1e-4);
    // The searches below start from this heading, so the same words earlier in the file would not
    // satisfy them. The ASSERT matters because npos is no useful start for them.
    const std::size_t warnings = result.find("Warnings:");
    ASSERT_NE(warnings, std::string::npos);
    EXPECT_NE(result.find("h2/m2/e2 are reported as simple variance shares based on sa2 + sm2 + se2", warnings),
              std::string::npos);
    EXPECT_NE(result.find("5 records have zero maternal-genetic incidence (missing/unknown dam)", warnings),
              std::string::npos);
    const char* pairs[] = {"  Analysis: Single-trait maternal genetic model\n", "  Phenotype file: ",
                           "  Kinship file: ", "  Phenotype position: 3\n", "  Dam column: 4\n",
                           "  Effective records: 150\n", "  Valid dam rows: 145\n", "  Zero-incidence rows: 5\n",
                           "  Dams represented: 24\n", "  Total animals: 182\n", "  Fixed effects: 2\n",
                           "  Output prefix: "};
    // Each search begins where the last pair was found, which checks the order of the pairs as
    // well as their presence. After a miss the position stays put, so the later pairs are still
    // tested and reported.
    std::size_t at = 0;
    for (const char* pair : pairs) {
        const std::size_t found = result.find(pair, at);
        EXPECT_NE(found, std::string::npos) << pair;
        if (found != std::string::npos) at = found;
    }

    const std::vector<std::string> ebv = testutil::read_lines(dir.file("M.ebv"));
    ASSERT_EQ(ebv.size(), d.animal_ids.size() + 1);
    EXPECT_EQ(ebv[0], "ID\tEBV\tSE_EBV\tPEV_EBV\tReliability_EBV\tMaternalGenetic\tSE_MaternalGenetic\t"
                      "PEV_MaternalGenetic\tReliability_MaternalGenetic");
    // Rows keep the order of the kinship IDs, whose first animal is dam0. The tab within the five
    // characters keeps an ID such as dam01 from matching.
    EXPECT_EQ(ebv[1].substr(0, 5), "dam0\t");
    EXPECT_TRUE(exists("M.beta"));
    EXPECT_TRUE(exists("M.anova"));
    // This model writes no iteration table, not even in a run with prediction and reliabilities.
    EXPECT_FALSE(exists("M.iteration.csv"));
}

TEST_F(MaternalGeneticRun, DoublePrecisionWithoutPredictionAndTheUnitsOfTheTrait) {
    ASSERT_EQ(run("D", "phe.txt", {"--compute-precision", "float64"}).status, 0);
    const std::string log = testutil::read_file(dir.file("D.log"));
    EXPECT_NE(log.find("👉 Building record-level genetic kernel...\n"), std::string::npos);
    // Choosing double precision must remove the staging messages altogether, so a single mention
    // of float32 in the log fails the test.
    EXPECT_EQ(log.find("float32"), std::string::npos);
    // Without --predict the effect and fixed-effect tables must not appear. The summary file is
    // still written, as value reads it below.
    for (const char* suffix : {".ebv", ".beta", ".anova", ".iteration.csv"})
        EXPECT_FALSE(exists(std::string("D") + suffix)) << suffix;
    // The dams are the same as in SetUp, record 7 included, so the two runs differ only in the
    // unit of the trait.
    write_records("big.txt", 1e4, [this](std::size_t j) { return j == 7 ? std::string("outsider") : d.dams[j]; });
    ASSERT_EQ(run("B", "big.txt", {"--compute-precision", "float64"}).status, 0);
    // The fixed part of the tolerance keeps the test usable for a value close to zero, where a
    // purely relative bound would shrink to nothing. The absolute value is needed because a
    // correlation may be negative.
    for (const char* name : {"h2", "m2", "h2+m2", "r_am"})
        EXPECT_NEAR(value("B", name), value("D", name), 2e-6 * std::fabs(value("D", name)) + 2e-6) << name;
    EXPECT_NEAR(value("B", "MaternalGenetic") / 1e8, value("D", "MaternalGenetic"),
                2e-6 * value("D", "MaternalGenetic"));
}

TEST_F(MaternalGeneticRun, OneAndThreeThreadsWriteTheSameResults) {
    ASSERT_EQ(run("one", "phe.txt", {"--predict", "--reliability", "--threads", "1"}).status, 0);
    ASSERT_EQ(run("three", "phe.txt", {"--predict", "--reliability", "--threads", "3"}).status, 0);
    // Whole summaries cannot be equal, since each names its own output prefix, so the comparison
    // starts at "Iterations:". If that word is missing, find returns npos and substr throws, which
    // fails the test.
    auto body = [this](const std::string& name) {
        const std::string text = testutil::read_file(dir.file(name));
        return text.substr(text.find("Iterations:"));
    };
    EXPECT_EQ(body("one.variance_components.txt"), body("three.variance_components.txt"));
    // These tables are compared as text with no tolerance, so a change in the last printed digit
    // that depends on the thread count is caught.
    for (const char* suffix : {".ebv", ".beta", ".anova"})
        EXPECT_EQ(testutil::read_file(dir.file(std::string("one") + suffix)),
                  testutil::read_file(dir.file(std::string("three") + suffix)))
            << suffix;
}

TEST_F(MaternalGeneticRun, FewOrNoDamsAreWarnedAbout) {
    // The index modulo 3 spreads the records over the first three kinship animals. All of these
    // dams are in the kinship, but 3 is below the limit of 5 that the warning names.
    write_records("three.txt", 1.0, [this](std::size_t j) { return d.animal_ids[j % 3]; });
    ASSERT_EQ(run("T", "three.txt", {}).status, 0);
    EXPECT_NE(testutil::read_file(dir.file("T.variance_components.txt"))
                  .find("Very few distinct dams remain after filtering (<5); maternal genetic variance will be weakly "
                        "identified."),
              std::string::npos);
    // The ID "0" marks an unknown dam, so no record has maternal incidence. The run must still end
    // with status 0, warn in both the log and the summary, and write the predictions asked for.
    write_records("none.txt", 1.0, [](std::size_t) { return std::string("0"); });
    const auto r = run("N", "none.txt", {"--predict"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(testutil::read_file(dir.file("N.log"))
                  .find("⚠️  No valid dam IDs remained after filtering. Maternal genetic variance may converge to the "
                        "boundary.\n"),
              std::string::npos);
    EXPECT_NE(testutil::read_file(dir.file("N.variance_components.txt"))
                  .find("No valid dam incidence remained after filtering; maternal genetic variance is not "
                        "identifiable and may collapse to the boundary."),
              std::string::npos);
    EXPECT_TRUE(exists("N.ebv"));
}

TEST(MaternalGeneticMemory, AnAllocationFailureIsReportedWithItsReason) {
    try {
        // The callable throws bad_alloc itself, so the conversion to a message is tested without
        // using up memory. Its return type is spelled out because a body that only throws would
        // otherwise be deduced as void.
        run_with_record_model_memory_message([]() -> int { throw std::bad_alloc(); }, "maternal-genetic");
        ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
        // rfind with start 0 can match only at the beginning, so this tests that the message
        // starts with the text; what follows it is left open.
        EXPECT_EQ(error_message_of(e).rfind("❎ Error: Not enough memory for the dense maternal-genetic model", 0), 0u)
            << e.what();
        EXPECT_EQ(exit_status_of(e), EXIT_STATUS_INPUT);
    }
}

}  // namespace

}  // namespace quennix
