/*
 * Checks the two-trait breeding values, their prediction error variances (PEV) and the files
 * written from them. make_case draws one small data set with fixed variances, and dense_blup
 * solves the same model with every matrix formed explicitly, as the reference for getBivarEBV. For
 * an invertible K, Henderson's equations give a second reference. The variances are written out
 * again in dense_blup and in the reliability check, so a change in make_case must be repeated
 * there. Stacked vectors hold all of trait 1 before trait 2.
 */
#include <gtest/gtest.h>

#include <unsupported/Eigen/KroneckerProduct>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <vector>

#include "bivar_fixture.h"
#include "core/run_log.h"
#include "reml_bivariate/bivar_ebv.h"
#include "test_util.h"

namespace quennix {
namespace {

struct EbvCase {
    Eigen::MatrixXd K;                 // q x q
    std::vector<Eigen::Index> map;     // record -> row of K
    Eigen::MatrixXd X1, X2;
    Eigen::VectorXd y1, y2;
    // Only params is filled in by make_case; the other members keep their defaults.
    BivarREMLResult reml;
};

// 15 individuals, 12 records (one individual twice, four without records).
EbvCase make_case(bool singular) {
    // All draws come from this one seeded stream, K first, so the singular and the regular case
    // also differ in their covariate and trait values.
    bivar_test::Normal rng(17);
    EbvCase c;
    const int q = 15;
    if (singular) {
        // A centred genomic matrix: rank q - 1 at most.
        Eigen::MatrixXd Z(q, 40);
        // Each entry is an allele count of 0, 1 or 2, the sum of two draws with probability 0.4.
        for (int j = 0; j < 40; ++j)
            for (int i = 0; i < q; ++i) Z(i, j) = (rng.uniform() < 0.4) + (rng.uniform() < 0.4);
        // Centring makes every column of Z sum to zero, so K times a vector of ones is zero and K
        // has no inverse.
        Z = Z.rowwise() - Z.colwise().mean();
        c.K = Z * Z.transpose() / 40.0;
    } else {
        // The family part of this matrix has 0.7 on the diagonal and 0.5 within a family, which
        // keeps its eigenvalues at 0.2 or more. K is therefore positive definite, as the Henderson
        // check needs.
        c.K = bivar_test::genomic_relationship(q, 60, rng);
    }
    // Individual 3 owns records 3 and 11, while individuals 11 to 14 own none and get their values
    // through K alone.
    c.map = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 3};
    const int n = static_cast<int>(c.map.size());
    c.X1 = Eigen::MatrixXd::Ones(n, 2);
    for (int i = 0; i < n; ++i) c.X1(i, 1) = rng();
    c.X2 = Eigen::MatrixXd::Ones(n, 1);
    c.y1.resize(n);
    c.y2.resize(n);
    // The traits are plain noise around 3 and -1, not draws from the model. That is enough,
    // because the variances are given and only two solutions of the same equations are compared.
    for (int i = 0; i < n; ++i) c.y1[i] = 3 + rng(), c.y2[i] = -1 + rng();
    // The order is genetic variance 1, genetic variance 2, genetic covariance, then the same three
    // for the residual.
    c.reml.params = {0.8, 1.3, 0.4, 1.1, 0.9, -0.2};
    return c;
}

// The V-form written densely: V = Zb (G0 (x) K) Zb' + R0 (x) I with Zb formed.
struct Dense {
    Eigen::VectorXd beta, u, pev;
    Eigen::MatrixXd G;  // G0 (x) K
    Eigen::MatrixXd Zb, X, Rinv;
};
Dense dense_blup(const EbvCase& c) {
    const Eigen::Index n = c.y1.size(), q = c.K.rows();
    Eigen::MatrixXd Z = Eigen::MatrixXd::Zero(n, q);
    // Column 3 receives two ones and columns 11 to 14 stay zero.
    for (Eigen::Index i = 0; i < n; ++i) Z(i, c.map[i]) = 1.0;
    Eigen::Matrix2d G0, R0;
    G0 << 0.8, 0.4, 0.4, 1.3;
    R0 << 1.1, -0.2, -0.2, 0.9;
    Dense d;
    // The trait matrix is the outer factor, so G consists of q x q blocks by trait, matching y
    // with y1 stacked on y2.
    d.G = Eigen::kroneckerProduct(G0, c.K);
    d.Zb = Eigen::MatrixXd::Zero(2 * n, 2 * q);
    d.Zb.topLeftCorner(n, q) = Z;
    d.Zb.bottomRightCorner(n, q) = Z;
    d.X = bivar_test::block_design(c.X1, c.X2);
    const Eigen::MatrixXd R = Eigen::kroneckerProduct(R0, Eigen::MatrixXd::Identity(n, n));
    d.Rinv = R.inverse();
    const Eigen::MatrixXd V = d.Zb * d.G * d.Zb.transpose() + R;
    // V can be inverted even when K is singular, since R0 is positive definite: 1.1 * 0.9 - 0.2 *
    // 0.2 = 0.95.
    const Eigen::MatrixXd Vinv = V.inverse();
    Eigen::VectorXd y(2 * n);
    y << c.y1, c.y2;
    const Eigen::MatrixXd S = d.X.transpose() * Vinv * d.X;
    d.beta = S.inverse() * d.X.transpose() * Vinv * y;
    d.u = d.G * d.Zb.transpose() * Vinv * (y - d.X * d.beta);
    // P removes the fixed effects, so the PEV below includes the uncertainty from estimating beta.
    const Eigen::MatrixXd P = Vinv - Vinv * d.X * S.inverse() * d.X.transpose() * Vinv;
    d.pev = (d.G - d.G * d.Zb.transpose() * P * d.Zb * d.G).diagonal();
    return d;
}

// The tolerance is relative to the largest entry of b, so b must be the reference, and small
// entries are not held to their own size. A size mismatch ends only this helper, not the calling
// test.
void expect_close(const Eigen::VectorXd& a, const Eigen::VectorXd& b, double rel, const char* what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    EXPECT_LT((a - b).cwiseAbs().maxCoeff(), rel * b.cwiseAbs().maxCoeff()) << what;
}

TEST(BivarEbv, BlupAndPevEqualTheDenseVForm) {
    for (const bool singular : {false, true}) {
        const EbvCase c = make_case(singular);
        const Dense d = dense_blup(c);
        testutil::TempDir dir;
        Logger log(dir.file("r.log"));
        const BivarResult r = getBivarEBV(c.map, c.K, c.X1, c.X2, c.y1, c.y2, c.reml, log, true);
        Eigen::VectorXd beta(3), u(30), pev(30);
        beta << r.fixed_trait1, r.fixed_trait2;
        u << r.ebv_trait1, r.ebv_trait2;
        for (int j = 0; j < 15; ++j) pev[j] = r.pev_trait1[j], pev[15 + j] = r.pev_trait2[j];
        expect_close(beta, d.beta, 1e-8, "beta");
        expect_close(u, d.u, 1e-8, "EBV");
        expect_close(pev, d.pev, 1e-8, "PEV");
        for (int j = 0; j < 15; ++j) {
            // Reliability is measured against the trait 1 genetic variance 0.8 without the
            // diagonal of K. A PEV of 0.6 gives 0.25, while 0.9 gives -0.125, which is clamped to
            // 0.
            const double r1 = 1.0 - r.pev_trait1[j] / 0.8;
            EXPECT_NEAR(r.rel_trait1[j], std::clamp(r1, 0.0, 1.0), 1e-15);
        }
        // The equations below need the inverse of G, which does not exist for a singular K.
        if (singular) continue;
        // Henderson's equations for a positive definite K: the same solution and
        // the PEV from the diagonal of the inverse of the coefficient matrix.
        const Eigen::MatrixXd W = (Eigen::MatrixXd(d.X.rows(), 33) << d.X, d.Zb).finished();
        Eigen::MatrixXd C = W.transpose() * d.Rinv * W;
        // The first 3 rows and columns belong to the fixed effects and take no penalty; the last
        // 30 are the genetic effects.
        C.bottomRightCorner(30, 30) += d.G.inverse();
        Eigen::VectorXd y(24);
        y << c.y1, c.y2;
        const Eigen::MatrixXd Cinv = C.inverse();
        const Eigen::VectorXd s = Cinv * W.transpose() * d.Rinv * y;
        expect_close(u, s.tail(30), 1e-8, "Henderson EBV");
        // Rinv already carries the residual variances, so the diagonal is the PEV without further
        // scaling.
        expect_close(pev, Cinv.diagonal().tail(30), 1e-8, "Henderson PEV");
    }
}

TEST(BivarEbv, RefusalsAndTheEbvFiles) {
    EbvCase c = make_case(false);
    testutil::TempDir dir;
    Logger log(dir.file("r.log"));
    struct Case {
        std::function<void(EbvCase&)> spoil;
        std::string message;
    };
    // Each entry spoils one input and must meet its own exact message. In the last, R0 is all
    // ones, with determinant 1 * 1 - 1 * 1 = 0.
    const std::vector<Case> cases = {
        {[](EbvCase& e) { e.map.pop_back(); }, "Dimension error: Z matrix has 11 rows but expected 12 (phenotyped samples)"},
        {[](EbvCase& e) { e.K.conservativeResize(15, 14); },
         "Dimension error: Z matrix has 14 cols but Kinship has 15 individuals.\n"
         "This usually indicates a header line issue in your kinship file."},
        {[](EbvCase& e) { e.X2.conservativeResize(11, 1); }, "Dimension error: X matrix rows mismatch with phenotype data"},
        {[](EbvCase& e) { e.y2.conservativeResize(11); }, "y1 and y2 must have the same length."},
        {[](EbvCase& e) { e.reml.params = {0.8, 1.3, 0.4, 1.0, 1.0, 1.0}; }, "R0 matrix is singular!"},
    };
    for (const Case& k : cases) {
        // Working on a copy keeps one case's damage out of the next and leaves c intact for the
        // file checks.
        EbvCase bad = c;
        k.spoil(bad);
        try {
            getBivarEBV(bad.map, bad.K, bad.X1, bad.X2, bad.y1, bad.y2, bad.reml, log, true);
            ADD_FAILURE() << k.message;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), k.message);
        }
    }
    std::vector<std::string> ids;
    for (int j = 0; j < 15; ++j) ids.push_back("I" + std::to_string(j));
    for (const bool reliability : {true, false}) {
        const BivarResult r = getBivarEBV(c.map, c.K, c.X1, c.X2, c.y1, c.y2, c.reml, log, reliability);
        // Both passes write to the same names, so the second also shows that the longer files of
        // the first are replaced.
        writeBivarRanEffToFile(r, ids, dir.file("R"), log);
        const auto lines1 = testutil::read_lines(dir.file("R.trait1.EBV.txt"));
        const auto both = testutil::read_lines(dir.file("R.bivar.EBV.txt"));
        // One header line plus 15 individuals.
        ASSERT_EQ(lines1.size(), 16u);
        EXPECT_EQ(lines1[0], reliability ? "Sample_ID\tEBV_Trait1\tSE_Trait1\tPEV_Trait1\tReliability_Trait1"
                                         : "Sample_ID\tEBV_Trait1");
        EXPECT_EQ(both[0], reliability ? "Sample_ID\tEBV_Trait1\tSE_Trait1\tPEV_Trait1\tReliability_Trait1\t"
                                         "EBV_Trait2\tSE_Trait2\tPEV_Trait2\tReliability_Trait2"
                                       : "Sample_ID\tEBV_Trait1\tEBV_Trait2");
        EXPECT_EQ(lines1[15].substr(0, 4), "I14\t");  // an individual without records has its row
    }
    // A set that cannot be written leaves none of its files.
    std::filesystem::create_directory(dir.file("S.bivar.EBV.txt"));
    const BivarResult r = getBivarEBV(c.map, c.K, c.X1, c.X2, c.y1, c.y2, c.reml, log, true);
    // The directory made above occupies the name of the combined file, so that output cannot be
    // created and the trait 1 file must not remain either.
    EXPECT_THROW(writeBivarRanEffToFile(r, ids, dir.file("S"), log), std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(dir.file("S.trait1.EBV.txt")));
}

}  // namespace
}  // namespace quennix
