/*
 * Checks how similar each kernel is to the identity and to the other kernels, measured by centered
 * Frobenius correlation. kernel_identity_correlation is compared with the general dense formula,
 * given an explicit identity matrix. compute_multi_kernel_diagnostics is then run on kernels whose
 * correlations are known by construction, and its returned values, warnings and printed table must
 * agree with one another. Double and float kernels both go through the same checks.
 */
#include "reml_multi/kernel_diagnostics.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/number_text.h"
#include "multi_fixtures.h"
#include "numerics/frobenius.h"

namespace quennix {

namespace {

using namespace multi_fixtures;

TEST(KernelDiagnostics, IdentityCorrelationEqualsTheDenseFormula) {
    for (int n : {1, 2, 7, 40}) {
        const Eigen::MatrixXd K = additive_kernel(n, 30, 40 + n);
        const Eigen::MatrixXd I = Eigen::MatrixXd::Identity(n, n);
        const double dense = centered_frobenius_corr(K, I);
        const double ours = kernel_identity_correlation(K);
        // A 1 x 1 matrix centres to zero, so no correlation exists. Both sides must then be NaN,
        // and the loop moves on because a NaN can never pass a tolerance check.
        if (std::isnan(dense)) {
            EXPECT_TRUE(std::isnan(ours)) << n;
            continue;
        }
        EXPECT_NEAR(ours, dense, 1e-12) << n;
        // Rounding the entries to float limits the agreement, hence 1e-6 in place of 1e-12.
        EXPECT_NEAR(kernel_identity_correlation(Eigen::MatrixXf(K.cast<float>())), ours, 1e-6) << n;
    }
    // A constant matrix has no variation to correlate. As 0.1 has no exact binary form, rounding
    // in the mean must not turn the NaN into a number.
    EXPECT_TRUE(std::isnan(kernel_identity_correlation(Eigen::MatrixXd(Eigen::MatrixXd::Constant(4, 4, 0.1)))));
    EXPECT_TRUE(std::isnan(kernel_identity_correlation(Eigen::MatrixXd(Eigen::MatrixXd::Ones(3, 4)))));
    EXPECT_NEAR(kernel_identity_correlation(Eigen::MatrixXd(Eigen::MatrixXd::Identity(5, 5))), 1.0, 1e-15);
}

TEST(KernelDiagnostics, TableAndWarnings) {
    const int n = 5;
    const Eigen::MatrixXd I = Eigen::MatrixXd::Identity(n, n);
    const Eigen::MatrixXd B = group_kernel(n, 2);
    // The third kernel is B scaled by 2 and shifted by 3. Centering removes the shift and the norm
    // removes the scale, so its correlation with B is 1, while its diagonal becomes 2 * 1 + 3 = 5.
    const std::vector<Eigen::MatrixXd> kernels = {I, B, 2.0 * B + Eigen::MatrixXd::Constant(n, n, 3.0)};
    TempLog t;
    Eigen::VectorXd corr_I;
    Eigen::MatrixXd pair;
    std::vector<std::string> warnings;
    compute_multi_kernel_diagnostics(kernels, {"Id", "B"}, t.log, corr_I, pair, warnings);
    ASSERT_EQ(corr_I.size(), 3);
    EXPECT_NEAR(corr_I[0], 1.0, 1e-15);
    EXPECT_NEAR(pair(1, 2), 1.0, 1e-12);
    EXPECT_EQ(pair(2, 1), pair(1, 2));
    EXPECT_EQ(pair.diagonal(), Eigen::Vector3d::Ones());
    EXPECT_NEAR(pair(0, 1), centered_frobenius_corr(I, B), 1e-15);
    // Only two warnings are expected, so the identity and B must stay below the threshold. The
    // warning about the residual comes before the one about the pair.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0],
              "Kernel Id is highly correlated with residual I (corr=1.000000); its variance may be confounded with "
              "residual variance.");
    EXPECT_EQ(warnings[1],
              "Kernels B and G3 are highly correlated (corr=1.000000); component estimates may be unstable.");

    // These cells are formatted from the returned vector, which ties the printed table to the
    // output arguments.
    const std::string corrB = detail::fixed_text(corr_I[1], 4), corrC = detail::fixed_text(corr_I[2], 4);
    // Names take 16 columns and each figure 14, which gives the rule its 16 + 3 * 14 = 58 dashes.
    // The pairwise table uses 12 columns per figure. The third kernel has no name and appears as
    // G3.
    const std::string expected =
        "\n🔎 Kernel correlation diagnostics (centered Frobenius correlation)\n"
        "   High |corr| threshold: 0.95\n"
        "       Component     corr(K,I)     diag_mean       diag_sd\n" +
        std::string(58, '-') + "\n" +
        "              Id        1.0000        1.0000        0.0000\n"
        "               B" + right_aligned(corrB, 14) + "        1.0000        0.0000\n"
        "              G3" + right_aligned(corrC, 14) + "        5.0000        0.0000\n"
        "\n   Pairwise kernel correlations:\n"
        "                          Id           B          G3\n"
        "              Id      1.0000" + right_aligned(detail::fixed_text(pair(0, 1), 4), 12) +
        right_aligned(detail::fixed_text(pair(0, 2), 4), 12) + "\n" +
        "               B" + right_aligned(detail::fixed_text(pair(1, 0), 4), 12) + "      1.0000      1.0000\n" +
        "              G3" + right_aligned(detail::fixed_text(pair(2, 0), 4), 12) + "      1.0000      1.0000\n" +
        "⚠️  " + warnings[0] + "\n⚠️  " + warnings[1] + "\n\n";
    EXPECT_EQ(t.text(), expected);
}

TEST(KernelDiagnostics, OneKernelAndFloatKernels) {
    const Eigen::MatrixXd K = additive_kernel(12, 40, 3);
    TempLog a, b;
    Eigen::VectorXd ca, cb;
    Eigen::MatrixXd pa, pb;
    std::vector<std::string> wa, wb;
    compute_multi_kernel_diagnostics(std::vector<Eigen::MatrixXd>{K}, {}, a.log, ca, pa, wa);
    EXPECT_EQ(pa, Eigen::MatrixXd::Ones(1, 1));
    EXPECT_TRUE(wa.empty());
    const std::string text = a.text();
    // A single kernel has no pairs, so that section is left out of the log, although the returned
    // matrix is still 1 x 1 with a one in it.
    EXPECT_EQ(text.find("Pairwise"), std::string::npos);
    EXPECT_NE(text.find("              G1"), std::string::npos);
    // A float kernel whose values are exact in float gives the same table.
    const Eigen::MatrixXd G = group_kernel(12, 3);
    compute_multi_kernel_diagnostics(std::vector<Eigen::MatrixXf>{G.cast<float>()}, {}, b.log, cb, pb, wb);
    TempLog c;
    Eigen::VectorXd cc;
    Eigen::MatrixXd pc;
    std::vector<std::string> wc;
    compute_multi_kernel_diagnostics(std::vector<Eigen::MatrixXd>{G}, {}, c.log, cc, pc, wc);
    EXPECT_EQ(b.text(), c.text());
    EXPECT_EQ(cb, cc);
}

}  // namespace

}  // namespace quennix
