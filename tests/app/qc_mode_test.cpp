// End to end: quennix --QC (and its aliases) on small PLINK file sets; the files
// it writes, the log, standard error and the exit status.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "genotype/qc_fixture.h"
#include "test_util.h"

namespace quennix {

namespace {

namespace fs = std::filesystem;
using testutil::read_file;

// The closing line of a successful run. The full run must print it, and expect_qc_error requires
// that a failed run does not.
const char* QC_TOTAL_TIME = "⏱️  Total run time: ";

// Every test starts from a newly written PLINK set d and runs the program inside its directory, so
// prefixes are given as bare names and appear that way in the messages that the tests compare.
class QcModeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Later checks depend on the 60 samples and 90 SNPs: the counts in the log, the 90 lines
        // of d.bim, and the 15 bytes per variant (60 / 4) in the size error.
        geno_ = qcfix::random_genotypes(60, 90, 77, 0.06, 0.2);
        qcfix::write_plink(file("d"), geno_);
    }
    testutil::RunResult run(const std::vector<std::string>& args) { return testutil::run_quennix(args, dir_.path().string()); }
    std::string file(const std::string& name) const { return dir_.file(name); }
    bool has_output(const std::string& prefix) const {
        // One file of the three is enough to return true, so a false result means that no part of
        // a set was left behind.
        return fs::exists(file(prefix + ".bed")) || fs::exists(file(prefix + ".bim")) || fs::exists(file(prefix + ".fam"));
    }
    // The run failed with "❎ QC Error: " + message on standard error and in the log,
    // status 1, no total run time and no output file.
    void expect_qc_error(const testutil::RunResult& r, const std::string& prefix, const std::string& message) {
        const std::string line = "❎ QC Error: " + message + "\n";
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(line), std::string::npos) << line << r.err;
        // The log is looked up under the output prefix, so even a run refused because of that
        // prefix must have written its log there. For "./d" that is ./d.log.
        EXPECT_NE(read_file(file(prefix + ".log")).find(line), std::string::npos) << line;
        EXPECT_EQ(r.out.find(QC_TOTAL_TIME), std::string::npos);
    }

    testutil::TempDir dir_;
    qcfix::Genotypes geno_;
};

TEST_F(QcModeTest, FullRunWritesTheFileSetAndTheLog) {
    // The log prints the HWE threshold as 1e-06 although it is passed as 1e-6, so the expected
    // text below follows the printed form.
    const auto r = run({"--QC", "--bedfile", "d", "--maf", "0.05", "--geno-rate", "0.9", "--indv-rate", "0.9", "--hwe",
                        "1e-6", "--indep-pairwise-count", "5", "2", "0.5", "--threads", "2", "--out", "clean"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(QC_TOTAL_TIME), std::string::npos);
    const std::string log = read_file(file("clean.log"));
    // The pieces stop just before the counts that depend on the random genotypes, such as the
    // number of samples kept, and so fix the wording and order but not those numbers.
    const std::vector<std::string> in_order = {
        "🏃 Start analysis: ",
        "\n=== Genotype QC / PLINK BED filter ===\nInput prefix:  d\nOutput prefix: clean\nOriginal samples: 60\n"
        "Original SNPs:    90\nThreads: 2\n",
        "--indv-rate: filtering samples with call rate >= 0.9\n--indv-rate: ",
        "--geno-rate: filtering SNPs with call rate >= 0.9\n--geno-rate: ",
        "--maf: filtering SNPs with MAF >= 0.05\n--maf: ",
        "--hwe: filtering SNPs with HWE p-value >= 1e-06\n--hwe: ",
        "\n🔧 Running global LD pruning (--indep-pairwise-count)...\n",
        "Pruned ",
        "📐 Global LD pruning: ",
        "(window=5 variants, step=2, r2=0.5)\n",
        "Final samples: ",
        "Output files:\n  clean.bed\n  clean.bim\n  clean.fam\n",
        "\n😊 Genotype QC finished!\n",
    };
    std::size_t at = 0;
    for (const auto& piece : in_order) {
        // Each search begins where the last match ended, so a piece that occurs only earlier in
        // the log counts as missing. This is what makes the list a check of the order of the
        // filters.
        const std::size_t found = log.find(piece, at);
        ASSERT_NE(found, std::string::npos) << "missing after offset " << at << ": " << piece << "\n" << log;
        at = found + piece.size();
    }
    // The console shows the same lines as the log.
    EXPECT_NE(r.out.find("=== Genotype QC / PLINK BED filter ==="), std::string::npos);
    // The written set is consistent: one .bed row per .bim line, one slot per .fam line.
    const auto fam = testutil::read_lines(file("clean.fam"));
    const auto bim = testutil::read_lines(file("clean.bim"));
    // Without these two checks an empty set would pass the size test below: no variants would give
    // 3 bytes, just the header.
    EXPECT_FALSE(fam.empty());
    EXPECT_FALSE(bim.empty());
    // A .bed file has a 3-byte header and then two bits per genotype, with each variant padded to
    // whole bytes. With 58 samples and 80 variants this gives (58 + 3) / 4 = 15 bytes per variant
    // and 3 + 80 x 15 = 1203 in total.
    EXPECT_EQ(read_file(file("clean.bed")).size(), 3 + bim.size() * ((fam.size() + 3) / 4));
}

TEST_F(QcModeTest, EveryAliasRunsTheMode) {
    for (const std::string alias : {"--QC", "--qc", "--filter-bed", "--prune"}) {
        const auto r = run({alias, "--bedfile", "d", "--out", "copy"});
        EXPECT_EQ(r.status, 0) << alias << r.err;
        // With no filter given, nothing may be dropped or recoded, so the output has to equal the
        // input byte for byte.
        EXPECT_EQ(read_file(file("copy.bed")), read_file(file("d.bed"))) << alias;
        // Removing the copy makes sure that the next alias writes its own file and does not pass
        // on this one.
        fs::remove(file("copy.bed"));
    }
}

TEST_F(QcModeTest, EmptiedSetsStopWithoutOutput) {
    // The single ID xx matches neither a sample nor a SNP, so the same file empties the set
    // through --keep and through --extract.
    testutil::write_file(file("nobody"), "xx\n");
    std::string everyone;
    for (int s = 0; s < geno_.n; ++s) everyone += qcfix::sample_id(s) + "\n";
    testutil::write_file(file("everyone"), everyone);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // 0.5 is the largest MAF possible and the filter keeps values equal to it, so the first case
    // relies on no simulated SNP having exactly balanced alleles.
    const Case cases[] = {
        {{"--maf", "0.5"}, "All SNPs removed by --maf filter"},
        {{"--keep", "nobody"}, "All samples removed by --keep filter"},
        {{"--extract", "nobody"}, "All SNPs removed by --extract filter"},
        {{"--remove", "everyone"}, "All samples removed by --remove filter"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--QC", "--bedfile", "d", "--out", "q"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        expect_qc_error(run(args), "q", c.message);
        // All cases share the prefix q and none may create a file under it, so there is nothing to
        // delete between runs.
        EXPECT_FALSE(has_output("q")) << c.message;
    }
}

// A broken input or an output that would replace the input stops the run.
TEST_F(QcModeTest, BadInputAndUnsafeOutputs) {
    const std::string same = "--QC output prefix must differ from input --bedfile prefix";
    // Another spelling of the input prefix, and a link to an input file.
    expect_qc_error(run({"--QC", "--bedfile", "d", "--out", "./d"}), "./d", same);
    // Only link.bim exists and points at an input, while link.bed and link.fam do not. One shared
    // file is therefore enough to refuse the run, even though the prefixes d and link differ as
    // text.
    fs::create_symlink(file("d.bim"), file("link.bim"));
    expect_qc_error(run({"--QC", "--bedfile", "d", "--out", "link"}), "link", same);
    // Output written through the link would have changed d.bim, so its line count is checked after
    // both runs.
    EXPECT_EQ(testutil::read_lines(file("d.bim")).size(), 90u);

    {
        // A folder under an output's name: the set cannot be written, nothing is replaced.
        fs::create_directory(file("full.fam"));
        expect_qc_error(run({"--QC", "--bedfile", "d", "--out", "full"}), "full", "Cannot write full.fam");
    }

    fs::copy_file(file("d.bed"), file("short.bed"));
    fs::copy_file(file("d.bim"), file("short.bim"));
    // The first line is valid with six fields and the second has one, so the message also shows
    // that lines are counted from 1.
    testutil::write_file(file("short.fam"), "f1 i1 0 0 1 -9\nf2\n");
    expect_qc_error(run({"--QC", "--bedfile", "short", "--out", "q"}), "q",
                    "Malformed line 2 in short.fam: expected 6 fields, found 1");

    const std::string bed = read_file(file("d.bed"));
    fs::copy_file(file("d.bim"), file("cut.bim"));
    fs::copy_file(file("d.fam"), file("cut.fam"));
    // One byte is cut from the full 3 + 90 x 15 = 1353, so the message must report 1352 bytes.
    testutil::write_file(file("cut.bed"), bed.substr(0, bed.size() - 1));
    expect_qc_error(run({"--QC", "--bedfile", "cut", "--out", "q"}), "q",
                    "BED file size does not match the .bim/.fam files: cut.bed has " + std::to_string(bed.size() - 1) +
                        " bytes, expected 3 + 90 variants x 15 bytes");
    // The full length is restored so that the size check passes and the header check is reached.
    // Only the third byte changes, from 1 (SNP-major) to 0. The explicit length 3 is needed
    // because a zero byte would otherwise end the string early.
    testutil::write_file(file("cut.bed"), std::string("\x6C\x1B\x00", 3) + bed.substr(3));
    expect_qc_error(run({"--QC", "--bedfile", "cut", "--out", "q"}), "q",
                    "Invalid BED header in cut.bed: expected SNP-major PLINK BED");
    // The .bim and .fam files stay in place, so the run gets as far as opening the .bed file.
    fs::remove(file("cut.bed"));
    expect_qc_error(run({"--QC", "--bedfile", "cut", "--out", "q"}), "q", "Cannot open BED file: cut.bed");
    EXPECT_FALSE(has_output("q"));
}

}  // namespace

}  // namespace quennix
