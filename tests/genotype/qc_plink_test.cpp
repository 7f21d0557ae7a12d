// The call-rate, MAF and HWE filters against plink 1.9 (an independent program)
// on a file set with missing genotypes. Skipped when plink 1.9 is not installed.
//
// Thresholds: our --geno-rate r and --indv-rate r keep call rates >= r, which is
// plink's --geno / --mind (1 - r) (missing rate <= 1 - r); both tools keep MAF and
// HWE p-values at or above the threshold. The thresholds below lie between the
// attainable rates, so rounding at the boundary cannot decide a case; the
// inclusive boundary itself is checked on hand-worked cases in the filter tests.
//
// Order of the filters: both tools apply the sample call rate before the variant
// call rate (AllFourFilters), but plink applies --extract/--exclude before --mind
// while this program takes sample call rates over every variant of the file; that
// difference is shown on a hand-worked case (QcFilterOrder). plink counts only
// founders for MAF and HWE by default; the fixtures have no parents, so both count
// every sample. LD pruning follows other window and tie rules than plink's
// --indep-pairwise and is checked against a plain implementation instead
// (qc_ld_prune_test.cpp).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "genotype/qc.h"
#include "core/run_log.h"
#include "qc_fixture.h"
#include "test_util.h"

namespace quennix {

namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

const char* const PLINK19 = "/usr/bin/plink1.9";

std::vector<std::string> column(const std::string& path, int field) {
    std::vector<std::string> out;
    for (const auto& line : testutil::read_lines(path)) {
        std::istringstream in(line);
        std::string value;
        for (int k = 0; k <= field; ++k) in >> value;
        out.push_back(value);
    }
    return out;
}

struct Filters {
    double maf = -1, hwe = -1, geno_rate = -1, indv_rate = -1;
    bool keep = false;
};

class QcVersusPlink : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(PLINK19)) GTEST_SKIP() << "plink 1.9 not installed";
        qcfix::Genotypes g = qcfix::random_genotypes(300, 400, 2024, 0.08, 0.25);
        // A few samples with many missing calls, for the sample call-rate filter.
        qcfix::Rng rng(9);
        for (int s = 0; s < g.n; s += 37)
            for (auto& row : g.dosage)
                if (rng.uniform() < 0.15) row[s] = -1;
        qcfix::write_plink(dir.file("in"), g);
        testutil::write_file(dir.file("keep.ours"), "");
        std::string ours, theirs;
        for (int s = 0; s < g.n; ++s)
            if (s % 4 != 1) {
                ours += qcfix::sample_id(s) + "\n";
                theirs += "fam" + std::to_string(s) + " " + qcfix::sample_id(s) + "\n";
            }
        testutil::write_file(dir.file("keep.ours"), ours);
        testutil::write_file(dir.file("keep.plink"), theirs);
    }

    void compare(const Filters& f, const std::string& name) {
        const std::string ours = dir.file("q_" + name), theirs = dir.file("p_" + name);
        {
            Logger log(dir.file("log_" + name));
            run_plink_qc_filter(dir.file("in"), ours, "", "", f.keep ? dir.file("keep.ours") : "", "", f.maf, f.hwe,
                                f.geno_rate, f.indv_rate, QCLdPruneSpec{0, 0, 0, 0, 0}, 2, log);
        }
        std::vector<std::string> args = {"--bfile", dir.file("in"), "--keep-allele-order", "--allow-no-sex",
                                         "--make-bed", "--out", theirs, "--threads", "1", "--silent"};
        auto add = [&](const std::string& option, double value) {
            args.push_back(option);
            args.push_back(std::to_string(value));
        };
        if (f.maf >= 0) add("--maf", f.maf);
        if (f.hwe >= 0) add("--hwe", f.hwe);
        if (f.geno_rate >= 0) add("--geno", 1.0 - f.geno_rate);
        if (f.indv_rate >= 0) add("--mind", 1.0 - f.indv_rate);
        if (f.keep) {
            args.push_back("--keep");
            args.push_back(dir.file("keep.plink"));
        }
        const auto run = testutil::run_program(PLINK19, args);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        const auto kept_samples = column(ours + ".fam", 1);
        const auto kept_variants = column(ours + ".bim", 1);
        EXPECT_EQ(kept_samples, column(theirs + ".fam", 1)) << name;
        EXPECT_EQ(kept_variants, column(theirs + ".bim", 1)) << name;
        EXPECT_TRUE(testutil::read_file(ours + ".bed") == testutil::read_file(theirs + ".bed")) << name;
        // Each case removes something, or it would show nothing.
        EXPECT_TRUE(kept_samples.size() < 300 || kept_variants.size() < 400) << name;
    }

    TempDir dir;
};

TEST_F(QcVersusPlink, SampleCallRate) { compare(Filters{-1, -1, -1, 0.913}, "mind"); }

TEST_F(QcVersusPlink, VariantCallRate) { compare(Filters{-1, -1, 0.967, -1}, "geno"); }

TEST_F(QcVersusPlink, MinorAlleleFrequency) { compare(Filters{0.1013, -1, -1, -1}, "maf"); }

TEST_F(QcVersusPlink, HardyWeinberg) { compare(Filters{-1, 1e-4, -1, -1}, "hwe"); }

// Counts over the kept samples only.
TEST_F(QcVersusPlink, VariantFiltersAfterKeep) { compare(Filters{0.1013, 1e-4, 0.967, -1, true}, "keep"); }

// Sample call rates are taken over every variant before any variant filter.
TEST_F(QcVersusPlink, AllFourFilters) { compare(Filters{0.1013, 1e-4, 0.967, 0.913}, "all"); }

}  // namespace

namespace {

// A difference on purpose: plink 1.9 applies --extract before --mind, so it counts a
// sample's missing calls over the extracted variants only; here the sample call
// rate is taken over every variant of the file, before any variant list. Sample
// i0 is missing at v2 and v3 (call rate 1/2 over the file, 1 over v0 and v1).
TEST(QcFilterOrder, SampleCallRateCountsEveryVariantOfTheFile) {
    TempDir dir;
    qcfix::Genotypes g;
    g.n = 4;
    g.variants = {{"1", "v0", 100}, {"1", "v1", 101}, {"1", "v2", 102}, {"1", "v3", 103}};
    g.dosage = {{2, 1, 0, 1}, {1, 1, 0, 2}, {-1, 1, 2, 0}, {-1, 0, 1, 2}};
    qcfix::write_plink(dir.file("in"), g);
    testutil::write_file(dir.file("extract"), "v0\nv1\n");
    {
        Logger log(dir.file("log"));
        run_plink_qc_filter(dir.file("in"), dir.file("q"), dir.file("extract"), "", "", "", -1, -1, -1, 0.9,
                            QCLdPruneSpec{0, 0, 0, 0, 0}, 1, log);
    }
    EXPECT_EQ(column(dir.file("q") + ".fam", 1), (std::vector<std::string>{"id1", "id2", "id3"}));
    EXPECT_EQ(column(dir.file("q") + ".bim", 1), (std::vector<std::string>{"v0", "v1"}));
    EXPECT_EQ(testutil::read_file(dir.file("q") + ".bed"), qcfix::bed_image(g, {1, 2, 3}, {0, 1}));

    if (!fs::exists(PLINK19)) return;
    const auto run = testutil::run_program(
        PLINK19, {"--bfile", dir.file("in"), "--keep-allele-order", "--allow-no-sex", "--extract", dir.file("extract"),
                  "--mind", "0.1", "--make-bed", "--out", dir.file("p"), "--silent"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(column(dir.file("p") + ".fam", 1).size(), 4u) << "plink 1.9 now counts --mind over every variant";
}

}  // namespace

}  // namespace quennix
