// Kernel summary line, epistasis products and the cosine step.
#include <gtest/gtest.h>

#include <string>

#include "genotype/genomic_kernel.h"
#include "test_util.h"

namespace quennix {

namespace {

// Returns the whole log, so comparing it for equality also shows that nothing but the summary line
// was written. The logger is closed before the file is read.
std::string summary_line(const Eigen::MatrixXf& K, const std::string& name) {
    testutil::TempDir dir;
    {
        Logger logger(dir.file("s.log"));
        log_kernel_summary(K, name, logger);
        logger.close();
    }
    return testutil::read_file(dir.file("s.log"));
}

TEST(KernelSummary, ReportsDiagonalAndOffDiagonalMeans) {
    Eigen::MatrixXf K = Eigen::MatrixXf::Constant(3, 3, 0.5f);
    K.diagonal() << 1.0f, 2.0f, 3.0f;
    EXPECT_EQ(summary_line(K, "K_A"), "[K_A] mean(diag)=2, min(diag)=1, max(diag)=3, mean(offdiag)=0.5\n");
    // A 1x1 matrix has no off-diagonal cells; their mean is reported as 0 instead of the NaN that
    // 0/0 would give.
    EXPECT_EQ(summary_line(Eigen::MatrixXf::Constant(1, 1, 1.25f), "K_D"),
              "[K_D] mean(diag)=1.25, min(diag)=1.25, max(diag)=1.25, mean(offdiag)=0\n");
}

TEST(HadamardEpistasis, ElementwiseProductScaledToUnitMeanDiagonal) {
    testutil::TempDir dir;
    Logger logger(dir.file("h.log"));
    Eigen::MatrixXf A(3, 3), D(3, 3);
    A << 1.2f, 0.1f, -0.3f, 0.1f, 0.9f, 0.2f, -0.3f, 0.2f, 1.1f;
    D << 0.8f, -0.05f, 0.1f, -0.05f, 1.3f, 0.0f, 0.1f, 0.0f, 0.7f;
    const Eigen::MatrixXf AD = compute_hadamard_epistasis(A, D, "AD", logger);
    // The diagonal products are 0.96, 1.17 and 0.77, so d = 2.9 / 3 = 0.9667 and AD(0, 0) becomes
    // 0.96 / 0.9667 = 0.9931.
    const double d = (1.2 * 0.8 + 0.9 * 1.3 + 1.1 * 0.7) / 3.0;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(AD(i, j), static_cast<double>(A(i, j)) * D(i, j) / d, 1e-6);
    }
    // A mean diagonal at or below 1e-8 leaves the product unscaled.
    Eigen::MatrixXf tiny = Eigen::MatrixXf::Identity(2, 2) * 1e-5f;
    // Squaring gives a diagonal of 1e-10, below the limit, and (-2e-5)^2 = 4e-10 off it; scaling
    // would have turned these into 1 and 4.
    tiny(0, 1) = tiny(1, 0) = -2e-5f;
    const Eigen::MatrixXf TT = compute_hadamard_epistasis(tiny, tiny, "AA", logger);
    EXPECT_FLOAT_EQ(TT(0, 1), 4e-10f);
    EXPECT_FLOAT_EQ(TT(0, 0), 1e-10f);
    // The sizes differ, 3x3 against 2x2. The log check for DD below shows that the heading is
    // written before this error is thrown.
    EXPECT_THROW(compute_hadamard_epistasis(A, Eigen::MatrixXf::Identity(2, 2), "DD", logger), std::runtime_error);
    logger.close();
    const std::string log = testutil::read_file(dir.file("h.log"));
    EXPECT_NE(log.find("Constructing AD epistasis matrix by Hadamard product...\n"), std::string::npos);
    EXPECT_NE(log.find("Constructing DD epistasis matrix by Hadamard product...\n"), std::string::npos);
}

TEST(CosineNormalize, LowerTriangleDividedByRootsOfTheDiagonal) {
    testutil::TempDir dir;
    Logger logger(dir.file("c.log"));
    Eigen::MatrixXf K(3, 3);
    K << 4.0f, 9.0f, 9.0f,
         1.0f, 2.25f, 9.0f,
         0.5f, 0.3f, 0.0f;  // sample 3 has a zero diagonal: 1e-6 stands in for its root
    Eigen::MatrixXf C = K;
    cosine_normalize_kinship(C, logger);
    // Set to 1, not computed: sample 3 would get 0 / (1e-6 * 1e-6) = 0.
    EXPECT_TRUE((C.diagonal().array() == 1.0f).all());
    EXPECT_FLOAT_EQ(C(1, 0), 1.0f / (2.0f * 1.5f));
    EXPECT_FLOAT_EQ(C(2, 0), 0.5f / (1e-6f * 2.0f));
    EXPECT_FLOAT_EQ(C(2, 1), 0.3f / (1e-6f * 1.5f));
    EXPECT_EQ(C(0, 1), 9.0f);  // upper triangle untouched
}

}  // namespace

}  // namespace quennix
