#include "numerics/jitter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dense_fixtures.h"

namespace quennix {

namespace {

using fixtures::mat2;

// The ladder: 1e-10 grown tenfold per failed try.
double ladder(int step) {
    double j = 1e-10;
    for (int i = 0; i < step; ++i) j *= 10.0;
    return j;
}

TEST(Jitter, PositiveDefiniteFactorsPlainAndResetsJitter) {
    Eigen::MatrixXd M(3, 3);
    M << 4, 1, 0.5, 1, 3, 0.2, 0.5, 0.2, 2;
    Eigen::LLT<Eigen::MatrixXd> llt;
    Eigen::LDLT<Eigen::MatrixXd> ldlt;
    double j1 = 123.0, j2 = -7.0;
    EXPECT_TRUE(llt_with_jitter(M, llt, j1));
    EXPECT_TRUE(ldlt_with_jitter(M, ldlt, j2));
    EXPECT_EQ(j1, 0.0);
    EXPECT_EQ(j2, 0.0);
    Eigen::MatrixXd L = llt.matrixL();
    EXPECT_LT((L * L.transpose() - M).norm(), 1e-12);
    EXPECT_LT((ldlt.reconstructedMatrix() - M).norm(), 1e-12);
}

// Each case: the matrix, and for both factorisations the expected outcome and
// the ladder step that succeeds (-1: plain success, 10: all tries fail).
TEST(Jitter, LadderStopsAtFirstUsableFactor) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        Eigen::MatrixXd M;
        bool llt_ok;
        int llt_step;
        bool ldlt_ok;
        int ldlt_step;
    };
    const Case cases[] = {
        // Zero pivot: a singular factor cannot be solved with, so both need the first ridge.
        {"all ones", mat2(1, 1, 1, 1), true, 0, true, 0},
        // Indefinite: no ridge up to 0.1 rescues Cholesky; LDLT accepts it as is.
        {"diag(-1,1)", mat2(-1, 0, 0, 1), false, 10, true, -1},
        // Just below zero: the ridge must pass 5e-5, first reached at 1e-4.
        {"diag(-5e-5,1)", mat2(-5e-5, 0, 0, 1), true, 6, true, -1},
        // Zero pivot with a nonzero column below: the ridge must lift the small pivot
        // above rounding relative to the large one (|d| ~ 1/ridge), first at 1e-7.
        {"[[0,1],[1,0]]", mat2(0, 1, 1, 0), false, 10, true, 3},
        // NaN passes Eigen's own pivot tests; the factor check must catch it.
        {"NaN entry", mat2(2, nan, nan, 2), false, 10, false, 10},
        {"NaN diagonal", mat2(nan, 0, 0, 2), false, 10, false, 10},
        {"Inf diagonal", mat2(std::numeric_limits<double>::infinity(), 0, 0, 2), false, 10, false, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Eigen::LLT<Eigen::MatrixXd> llt;
        Eigen::LDLT<Eigen::MatrixXd> ldlt;
        double jl = 99.0, jd = 99.0;
        EXPECT_EQ(llt_with_jitter(c.M, llt, jl), c.llt_ok);
        EXPECT_EQ(ldlt_with_jitter(c.M, ldlt, jd), c.ldlt_ok);
        const double want_l = c.llt_step < 0 ? 0.0 : ladder(c.llt_step);
        const double want_d = c.ldlt_step < 0 ? 0.0 : ladder(c.ldlt_step);
        EXPECT_DOUBLE_EQ(jl, want_l);
        EXPECT_DOUBLE_EQ(jd, want_d);
        if (c.llt_ok) {
            Eigen::MatrixXd L = llt.matrixL();
            Eigen::MatrixXd target = c.M + jl * Eigen::MatrixXd::Identity(2, 2);
            EXPECT_LT((L * L.transpose() - target).norm(), 1e-14 * (1 + target.norm()));
        }
        if (c.ldlt_ok) {
            Eigen::MatrixXd target = c.M + jd * Eigen::MatrixXd::Identity(2, 2);
            // Rounding of an LDLT scales with L |D| L', which a tiny pivot makes large.
            Eigen::MatrixXd L = ldlt.matrixL();
            const double scale = (L * ldlt.vectorD().cwiseAbs().asDiagonal() * L.transpose()).norm();
            EXPECT_LT((ldlt.reconstructedMatrix() - target).norm(), 1e-14 * (1 + scale));
        }
    }
}

TEST(Jitter, ExhaustedLadderLeavesLastAttemptInFactor) {
    // After ten failures the factor holds the attempt on M + 0.1 I.
    const Eigen::MatrixXd M = mat2(-1, 0, 0, 1);
    Eigen::LLT<Eigen::MatrixXd> llt;
    double j = 0.0;
    ASSERT_FALSE(llt_with_jitter(M, llt, j));
    EXPECT_EQ(j, ladder(10));
    EXPECT_NE(llt.info(), Eigen::Success);

    // A smaller try budget stops earlier.
    ASSERT_FALSE(llt_with_jitter(M, llt, j, 3));
    EXPECT_DOUBLE_EQ(j, ladder(3));
}

TEST(Jitter, NonSquareIsRejected) {
    Eigen::MatrixXd M = Eigen::MatrixXd::Ones(2, 3);
    Eigen::LLT<Eigen::MatrixXd> llt;
    Eigen::LDLT<Eigen::MatrixXd> ldlt;
    double j = 0;
    EXPECT_THROW(llt_with_jitter(M, llt, j), std::invalid_argument);
    EXPECT_THROW(ldlt_with_jitter(M, ldlt, j), std::invalid_argument);
}

}  // namespace

}  // namespace quennix
