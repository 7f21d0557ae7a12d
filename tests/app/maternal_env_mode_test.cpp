// The dense maternal-environment run end to end: the built program on a
// kinship file and records with a dam column (one dam outside the kinship,
// some unknown), its files, log lines and summary rows, and the units of the
// trait.
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <map>
#include <sstream>

#include "genotype/kinship_files.h"
#include "reml_maternal/dam_records_fixture.h"
#include "reml_reference.h"
#include "test_util.h"

namespace quennix {

namespace {

using namespace dam_fixture;

// GoogleTest builds a new fixture for each test, so each has its own temporary directory and
// records. SetUp must write the kinship under prefix G and phe.txt before a test calls run, since
// run passes only their paths to the program.
class MaternalEnvRun : public ::testing::Test {
protected:
    testutil::TempDir dir;
    DamRecords d = make_dam_records();

    void SetUp() override {
        const Eigen::MatrixXf Kf = d.K.cast<float>();
        WriteGRMBin(dir.file("G"), Kf, d.animal_ids, std::cout);
        write_records("phe.txt", 1.0);
    }
    // The column order is tied to the positions in run: covariate 2, trait 3, dam 4. Only the
    // trait is multiplied by unit; IDs, covariate and dams stay the same between files.
    void write_records(const std::string& name, double unit) const {
        std::ostringstream phe;
        // Seventeen significant digits let a double survive the trip through text, so the scaled
        // and unscaled files differ by the unit and not by rounding of the input.
        phe.precision(17);
        phe << "ID\tcov\ttrait\tdam\n";
        // Record 7 gets a dam ID that the kinship does not hold, which gives the single record
        // behind the "1 records have dam IDs not present" line.
        for (std::size_t j = 0; j < d.record_ids.size(); ++j)
            phe << d.record_ids[j] << "\t" << d.X(static_cast<Eigen::Index>(j), 1) << "\t"
                << unit * d.y[static_cast<Eigen::Index>(j)] << "\t" << (j == 7 ? "outsider" : d.dams[j]) << "\n";
        testutil::write_file(dir.file(name), phe.str());
    }
    testutil::RunResult run(const std::string& out, const std::string& phe, const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"--reml", "--maternal-env", "--dam-col", "4", "--kin-file", dir.file("G"),
                                         "--phefile", dir.file(phe), "--phe-pos", "3", "--qcovar-pos", "2",
                                         "--out", dir.file(out)};
        args.insert(args.end(), extra.begin(), extra.end());
        return testutil::run_quennix(args);
    }
    // Returns the number after the first row whose first word is name, so it reads variances as
    // well as ratios. Lines whose second word is no number are skipped. A missing row gives NAN,
    // which makes EXPECT_NEAR fail instead of passing unnoticed.
    double ratio(const std::string& out, const std::string& name) const {
        for (const std::string& line : testutil::read_lines(dir.file(out + ".variance_components.txt"))) {
            std::istringstream in(line);
            std::string first;
            double value = NAN;
            if (in >> first >> value && first == name) return value;
        }
        return NAN;
    }
};

TEST_F(MaternalEnvRun, WritesTheModelsFilesWithDiagnosticAndReliabilities) {
    const auto r = run("M", "phe.txt", {"--predict", "--reliability"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string log = testutil::read_file(dir.file("M.log"));
    for (const char* line :
         {"=== Single-Trait Maternal Environment REML Analysis ===\n",
          "ℹ️  Maternal-environment model uses multi-component method exact-ai by default.\n",
          "\t60 dams represented after filtering\n",
          "⚠️  1 records have dam IDs not present in the kinship ID list; maternal environment incidence is set to "
          "zero for those rows.\n",
          "\n🔎 Maternal-environment identifiability diagnostics\n",
          "🔎 Computing maternal-environment PEV/Reliability from final exact P-operator...\n",
          "📊 Single-Trait Maternal Environment Model Results\n",
          "✓ Maternal-environment effects saved to: "})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    const std::vector<std::string> ebv = testutil::read_lines(dir.file("M.ebv"));
    // The table has one row for each animal of the kinship, not one for each record, plus the
    // header.
    ASSERT_EQ(ebv.size(), d.animal_ids.size() + 1);
    EXPECT_EQ(ebv[0], "ID\tEBV\tSE_EBV\tPEV_EBV\tReliability_EBV\tMaternalEnv\tSE_MaternalEnv\tPEV_MaternalEnv\t"
                      "Reliability_MaternalEnv");
    const std::string result = testutil::read_file(dir.file("M.variance_components.txt"));
    for (const char* row : {"  Dam column: 4\n", "  Dams represented: 60\n", "  Valid dam rows: ",
                            "  Zero-incidence rows: ", "  corr(K_maternal,I): "})
        EXPECT_NE(result.find(row), std::string::npos) << row;
    // A missing output prefix would give npos, the largest position, and fail here too. The loop
    // above has already checked that the dam row exists.
    EXPECT_LT(result.find("  Output prefix: "), result.find("  Valid dam rows: "));
    for (const char* suffix : {".iteration.csv", ".beta", ".anova"})
        EXPECT_TRUE(std::filesystem::exists(dir.file(std::string("M") + suffix))) << suffix;
}

TEST_F(MaternalEnvRun, UnitsOfTheTraitChangeNoRatio) {
    write_records("big.txt", 1e4);
    ASSERT_EQ(run("base", "phe.txt", {}).status, 0);
    ASSERT_EQ(run("big", "big.txt", {}).status, 0);
    for (const char* name : {"h2", "c2", "h2+c2"})
        EXPECT_NEAR(ratio("big", name), ratio("base", name), 1e-4 * ratio("base", name)) << name;
    // Variances grow with the square of the unit: a trait times 1e4 gives a variance times 1e8,
    // which is divided out before comparing. The ratios above need no such step, as the factor
    // cancels.
    EXPECT_NEAR(ratio("big", "MaternalEnv") / 1e8, ratio("base", "MaternalEnv"),
                1e-4 * ratio("base", "MaternalEnv"));
}

}  // namespace

}  // namespace quennix
