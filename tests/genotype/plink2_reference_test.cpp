// plink 2's variance-standardised relationship matrix (--make-rel) as an
// independent reference for --kin-method 1. Skipped when plink2 is not installed.
#include <gtest/gtest.h>

#include <filesystem>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "genotype/genomic_kernel.h"
#include "genotype/kernel_reference.h"
#include "genotype/plink_fixture.h"
#include "test_util.h"

namespace quennix {

namespace {

const char* PLINK2 = "/usr/bin/plink2";

TEST(Plink2Reference, StandardizedKernelEqualsMakeRel) {
    if (!std::filesystem::exists(PLINK2)) GTEST_SKIP() << "plink2 not installed";
    testutil::TempDir dir;
    // plink 2 wants at least 50 samples to estimate allele frequencies itself.
    const testutil::GenoMatrix g = testutil::random_genotypes(61, 240, 0.0, 11);
    for (Eigen::Index v = 0; v < g.cols(); ++v) {
        ASSERT_TRUE(testutil::variant_frequency(g, v).informative) << "fixture variant " << v << " is monomorphic";
    }
    const std::string prefix = dir.file("geno");
    testutil::write_plink_set(prefix, g);

    const auto run = testutil::run_program(
        PLINK2, {"--bfile", prefix, "--make-rel", "square", "bin4", "--threads", "2", "--out", dir.file("ref")});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::string bin = testutil::read_file(dir.file("ref.rel.bin"));
    const Eigen::Index n = g.rows();
    ASSERT_EQ(bin.size(), static_cast<std::size_t>(n * n * 4));
    Eigen::MatrixXf ref(n, n);
    std::memcpy(ref.data(), bin.data(), bin.size());  // square and symmetric: storage order does not matter

    Logger logger(dir.file("k.log"));
    StreamKinshipConfig config;
    config.block_size = 100;
    config.threads = 2;
    std::vector<std::string> ids;
    const Eigen::MatrixXf K = compute_kernel_from_plink(prefix, config, logger, 1, 1.0, 1, ids);
    const double err = (K - ref).cwiseAbs().maxCoeff();
    EXPECT_LE(err, 2e-5 * std::max(1.0f, ref.cwiseAbs().maxCoeff())) << "max difference to plink2 " << err;
}

}  // namespace

}  // namespace quennix
