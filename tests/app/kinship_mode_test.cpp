// End to end: quennix --kinship on small PLINK file sets; the files it writes,
// what reaches the log and standard error, and the exit status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "genotype/kernel_reference.h"
#include "genotype/kinship_test_files.h"
#include "genotype/plink_fixture.h"
#include "test_util.h"

namespace quennix {

namespace {

using testutil::fs::exists;

// Runs the quennix program on a small generated PLINK set and checks what it leaves behind. The
// fixture writes the set into a temporary directory and keeps the same genotypes in memory. A test
// then starts the program there and looks at exit status, captured streams, log and files.
// Matrices read back from a .bin/.id pair are compared with reference kernels computed from the
// genotypes in memory, so no expected value comes from the program's own output.
const char* KINSHIP_TOTAL_TIME = "⏱️  Total run time: ";

using kintest::read_bin_pair;

// The limit is relative to the largest reference entry but has a floor: a largest entry of 3
// allows 6e-5, one of 0.4 still allows 2e-5. A failed row check leaves only this helper, before
// the subtraction, and the calling test goes on.
void expect_close(const Eigen::MatrixXd& got, const Eigen::MatrixXd& ref, const std::string& what) {
    ASSERT_EQ(got.rows(), ref.rows()) << what;
    const double scale = std::max(1.0, ref.cwiseAbs().maxCoeff());
    EXPECT_LE((got - ref).cwiseAbs().maxCoeff(), 2e-5 * scale) << what;
}

// Dividing by the mean makes the diagonal average 1: a diagonal of 1, 2, 3 becomes 0.5, 1, 1.5.
// The element-wise products behind the epistasis kernels are expected on this scale.
Eigen::MatrixXd unit_mean_diagonal(const Eigen::MatrixXd& K) { return K / K.diagonal().mean(); }

class KinshipModeTest : public ::testing::Test {
protected:
    void SetUp() override {
        geno_ = testutil::genotypes_with_degenerate_variants(27, 130, 99);
        testutil::write_plink_set(dir_.file("geno"), geno_);
    }
    testutil::RunResult run(std::vector<std::string> args) {
        return testutil::run_quennix(args, dir_.path().string());
    }
    std::string file(const std::string& name) const { return dir_.file(name); }
    std::string log(const std::string& prefix) const { return testutil::read_file(dir_.file(prefix + ".log")); }

    testutil::TempDir dir_;
    // Must stay equal to the set on disk, since every reference kernel is computed from it.
    testutil::GenoMatrix geno_;
};

TEST_F(KinshipModeTest, AdditiveKernelWritesBinaryPairAndReportsOnStandardError) {
    const auto r = run({"--kinship", "--bedfile", "geno", "--kin-method", "0", "--threads", "4", "--out", "G"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> ids;
    expect_close(read_bin_pair(file("G"), &ids), testutil::reference_kernel(geno_, 1, 0, 1.0), "G");
    ASSERT_EQ(ids.size(), 27u);
    EXPECT_EQ(ids.front(), "ind1");
    EXPECT_FALSE(exists(file("G.txt")));
    EXPECT_NE(r.err.find("\n👏 Kinship saved: G.bin &G.id\n   (Add --also-text flag to generate .txt too)\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find(KINSHIP_TOTAL_TIME), std::string::npos);
    const std::string text = log("G");
    // Each line is searched from the start of the log, so this loop checks presence but not order.
    for (const char* line : {"Genotype file contains 27 individuals with 130 markers.\n",
                             "Method: 0 (VanRaden additive GRM)\n", "[K_A] mean(diag)=", "\n😊 All finished!\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(text.find(KINSHIP_TOTAL_TIME), std::string::npos);
}

TEST_F(KinshipModeTest, OutputFormsFollowKinBinAndAlsoText) {
    struct Case {
        std::vector<std::string> flags;
        bool text_file;
        bool binary_note;
    };
    const std::vector<Case> cases = {
        {{"--also-text"}, true, false},
        {{"--kin-bin", "--also-text"}, false, true},  // --also-text has no effect with --kin-bin
        {{"--kin-bin"}, false, true},
    };
    // A separate prefix for each case (F0, F1, F2) keeps the files of one run from satisfying or
    // failing the checks of the next.
    for (std::size_t c = 0; c < cases.size(); ++c) {
        const std::string out = "F" + std::to_string(c);
        std::vector<std::string> args = {"--kinship", "--bedfile", "geno", "--kin-method", "2", "--out", out};
        args.insert(args.end(), cases[c].flags.begin(), cases[c].flags.end());
        const auto r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(exists(file(out + ".bin")) && exists(file(out + ".id")));
        EXPECT_EQ(exists(file(out + ".txt")), cases[c].text_file) << out;
        // Comparing two truth values tests both directions: the note must appear when expected and
        // be absent otherwise. The check on standard error below expects the opposite value, so
        // each run reports its result in exactly one of the two places.
        EXPECT_EQ(log(out).find("👏 Kinship matrix written to binary files.\n") != std::string::npos,
                  cases[c].binary_note)
            << out;
        EXPECT_EQ(r.err.find("Kinship saved") != std::string::npos, !cases[c].binary_note) << out;
    }
}

TEST_F(KinshipModeTest, DominanceAndEpistasisWriteFivePairsInOrder) {
    const auto r = run({"--kinship", "--bedfile", "geno", "--dom", "--epi-aa", "--epi-ad", "--epi-dd", "--kin-bin",
                        "--threads", "3", "--out", "K"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The third argument matches the kernel method and the fourth the lambda. No method option is
    // passed in this run, so the defaults are expected to be 0 for the additive and 1 for the
    // dominance kernel.
    const Eigen::MatrixXd A = testutil::reference_kernel(geno_, 1, 0, 1.0);
    const Eigen::MatrixXd D = testutil::reference_kernel(geno_, 2, 1, 1.0);
    expect_close(read_bin_pair(file("K.A")), A, "K.A");
    expect_close(read_bin_pair(file("K.D")), D, "K.D");
    expect_close(read_bin_pair(file("K.AA")), unit_mean_diagonal(A.cwiseProduct(A)), "K.AA");
    expect_close(read_bin_pair(file("K.AD")), unit_mean_diagonal(A.cwiseProduct(D)), "K.AD");
    expect_close(read_bin_pair(file("K.DD")), unit_mean_diagonal(D.cwiseProduct(D)), "K.DD");
    // With several kernels each pair carries its own tag after the prefix, so no untagged pair may
    // appear.
    EXPECT_FALSE(exists(file("K.bin")));
    const std::string text = log("K");
    std::size_t at = 0;
    for (const char* line : {"[K_A] ", "[K_D] ", "👏 Additive kernel written to binary files: K.A\n",
                             "👏 Dominance kernel written to binary files: K.D\n",
                             "Constructing AA epistasis matrix by Hadamard product...\n", "[K_AA] ",
                             "👏 AA kernel written to binary files: K.AA\n", "[K_AD] ",
                             "👏 AD kernel written to binary files: K.AD\n", "[K_DD] ",
                             "👏 DD kernel written to binary files: K.DD\n", "\n😊 All genomic kernels finished!\n"}) {
        const std::size_t found = text.find(line, at);
        // Has to stop the test: npos + 1 wraps to 0, and the next search would start again at the
        // top of the log.
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line;
        // Moving on by one character enforces the order yet lets matches share a newline. The last
        // entry begins with one, which may be the same newline that ends the K.DD line.
        at = found + 1;
    }
}

TEST_F(KinshipModeTest, DominanceBuiltOnlyForAnEpistasisProductIsNotWritten) {
    const auto r = run({"--kinship", "--bedfile", "geno", "--epi-ad", "--dom-method", "2", "--out", "E"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(exists(file("E.A.bin")) && exists(file("E.AD.bin")));
    // D is needed for the AD product, but without --dom it stays an intermediate result. A is
    // written although only --epi-ad was given.
    EXPECT_FALSE(exists(file("E.D.bin")));
    const Eigen::MatrixXd A = testutil::reference_kernel(geno_, 1, 0, 1.0);
    const Eigen::MatrixXd D = testutil::reference_kernel(geno_, 2, 2, 1.0);
    expect_close(read_bin_pair(file("E.AD")), unit_mean_diagonal(A.cwiseProduct(D)), "E.AD");
}

TEST_F(KinshipModeTest, CosineMethodGivesAUnitDiagonal) {
    const auto r = run({"--kinship", "--bedfile", "geno", "--kin-method", "31", "--kin-lambda", "0.5", "--out", "C"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Eigen::MatrixXd C = read_bin_pair(file("C"));
    // Exact equality is intended: rounding that leaves 0.9999999 on the diagonal fails here,
    // though expect_close would accept it.
    for (Eigen::Index i = 0; i < C.rows(); ++i) EXPECT_EQ(C(i, i), 1.0) << i;
    expect_close(C, testutil::reference_kernel(geno_, 1, 31, 0.5), "C");
}

// Errors of the mode reach standard error and the log marked "❎ Error: "; no total run time follows.
TEST_F(KinshipModeTest, ErrorsEndWithStatusOneAndTheirMessageInTheLog) {
    testutil::fs::create_directory(file("W.bin"));  // the writer cannot create W.bin
    // Outputs reached through links to the input set must never be written.
    testutil::fs::create_symlink(file("geno.bed"), file("L.bin"));
    // The clash sits on the DD pair, not on the A pair, so a check of the first output alone would
    // miss it.
    testutil::fs::create_symlink(file("geno.fam"), file("E.DD.id"));
    const std::string bed_bytes = testutil::read_file(file("geno.bed"));
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Each case must end with its --out value, because the loop takes the prefix from the last
    // argument.
    const std::vector<Case> cases = {
        {{"--kinship", "--bedfile", "geno", "--Hinv", "--out", "H"}, "Invalid option combination. Please check flags."},
        {{"--kinship", "--bedfile", "absent", "--out", "M"}, "File not found: absent.bim or .fam"},
        {{"--kinship", "--bedfile", "geno", "--out", "W"}, "Cannot write to W.bin"},
        {{"--kinship", "--bedfile", "geno", "--out", "L"}, "Output file L.bin would overwrite the input file geno.bed"},
        {{"--kinship", "--bedfile", "geno", "--dom", "--epi-dd", "--out", "E"},
         "Output file E.DD.id would overwrite the input file geno.fam"},
    };
    for (const Case& c : cases) {
        const auto r = run(c.args);
        const std::string out = c.args.back();
        EXPECT_EQ(r.status, 1) << out;
        // Standard error and the log file carry the marked message; standard output does not repeat it.
        EXPECT_NE(log(out).find("❎ Error: " + c.message), std::string::npos) << out << ": " << log(out);
        EXPECT_NE(r.err.find("❎ Error: " + c.message), std::string::npos) << out << ": " << r.err;
        EXPECT_EQ(r.out.find(c.message), std::string::npos) << out;
        EXPECT_EQ(r.out.find(KINSHIP_TOTAL_TIME), std::string::npos) << out;
        EXPECT_EQ(r.err.find("Kinship saved"), std::string::npos) << out;
    }
    EXPECT_EQ(testutil::read_file(file("geno.bed")), bed_bytes);
    EXPECT_FALSE(testutil::fs::exists(file("E.A.bin")));  // refused before anything was built
}

}  // namespace

}  // namespace quennix
