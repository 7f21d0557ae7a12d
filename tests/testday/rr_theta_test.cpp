/*
 * Checks how the flat parameter vector theta maps to the covariance matrices Ka and Kpe and the
 * residual variances, with every expectation written out by hand or by differences. Theta holds
 * the lower triangle of each Cholesky factor row by row, first La and then Lpe, with logs on the
 * diagonals, followed by log residual variances. The tests go through the unpacking, the start
 * values, the refusal of bad vectors and the derivative of K with respect to a factor entry. All
 * of them rely on the same packed index i * (i + 1) / 2 + j.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "testday/rr_theta.h"

namespace quennix {

namespace {

// The values are read row by row. The iterator has no bound of its own, so the list must hold at
// least rows * cols numbers.
Eigen::MatrixXd mat(int rows, int cols, std::initializer_list<double> values) {
    Eigen::MatrixXd m(rows, cols);
    auto it = values.begin();
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) m(i, j) = *it++;
    return m;
}

TEST(RRTheta, UnpackAndStartValues) {
    // Layout and unpacking.
    struct UnpackCase {
        const char* name;
        int b, C;
        Eigen::VectorXd theta;
        Eigen::MatrixXd Ka, Kpe;
        Eigen::VectorXd resid;
    };
    Eigen::VectorXd off = Eigen::VectorXd::Zero(rr_theta_size(2, 1));
    // Entry 1 is La(1, 0), so La has the rows (1, 0) and (-3, 1), and La * La' is the matrix with
    // 1, -3 and 10 expected below.
    off[1] = -3.0;
    Eigen::VectorXd b1(3);
    // A factor diagonal is the log of a standard deviation, a residual the log of a variance: 2
    // gives Ka = 4 and 3 gives Kpe = 9, but 5 stays 5.
    b1 << std::log(2.0), std::log(3.0), std::log(5.0);
    const std::vector<UnpackCase> cases = {
        {"zeros, b = 2", 2, 1, Eigen::VectorXd::Zero(7), Eigen::MatrixXd::Identity(2, 2),
         Eigen::MatrixXd::Identity(2, 2), Eigen::VectorXd::Ones(1)},
        {"-3 off the diagonal", 2, 1, off, mat(2, 2, {1, -3, -3, 10}), Eigen::MatrixXd::Identity(2, 2),
         Eigen::VectorXd::Ones(1)},
        {"b = 1", 1, 1, b1, mat(1, 1, {4}), mat(1, 1, {9}), Eigen::VectorXd::Constant(1, 5.0)},
    };
    for (const UnpackCase& c : cases) {
        Eigen::MatrixXd Ka, Kpe, La, Lpe;
        // The call takes no class count, so resid must arrive with one entry per class.
        Eigen::VectorXd resid = Eigen::VectorXd::Zero(c.C);
        ASSERT_TRUE(unpack_rr_theta(c.theta, c.b, Ka, Kpe, resid, &La, &Lpe)) << c.name;
        EXPECT_TRUE(Ka.isApprox(c.Ka, 1e-15)) << c.name << "\n" << Ka;
        EXPECT_TRUE(Kpe.isApprox(c.Kpe, 1e-15)) << c.name;
        EXPECT_TRUE(resid.isApprox(c.resid, 1e-15)) << c.name;
        EXPECT_TRUE((La * La.transpose()).isApprox(Ka, 1e-15)) << c.name;
        EXPECT_EQ(La(0, La.cols() - 1), La.cols() == 1 ? La(0, 0) : 0.0) << c.name;  // zero above the diagonal
    }
    EXPECT_EQ(rr_theta_size(4, 1), 21);
    EXPECT_EQ(rr_theta_size(3, 2), 14);
    // With b = 1 the factors take two entries. The third shows that a class count of 0 is still
    // given one residual.
    EXPECT_EQ(rr_theta_size(1, 0), 3);

    // Start values.
    struct StartCase {
        double var_y;
        int b, C;
        std::vector<double> diag;  // per factor row, both blocks
        double resid;
    };
    // A variance of zero or below is replaced by 1e-6 before the logs are taken. The factor then
    // starts from a quarter of it, while the residual starts at 1e-6 itself and not at half of it,
    // unlike the 50 expected for a variance of 100.
    const double v0 = 1e-6, s0 = std::sqrt(0.25 * v0);
    const std::vector<StartCase> starts = {
        {100.0, 3, 2, {std::log(5.0), std::log(0.75), std::log(0.75 / std::sqrt(2.0))}, std::log(50.0)},
        {0.0, 4, 1, {std::log(s0), std::log(0.15 * s0), std::log(0.15 * s0 / std::sqrt(2.0)), std::log(0.15 * s0 / std::sqrt(3.0))}, std::log(1e-6)},
        {-4.0, 2, 1, {std::log(s0), std::log(0.15 * s0)}, std::log(1e-6)},
    };
    for (const StartCase& c : starts) {
        const Eigen::VectorXd theta = initial_rr_theta(c.b, c.var_y, c.C);
        ASSERT_EQ(theta.size(), rr_theta_size(c.b, c.C));
        const int block = rr_factor_block_size(c.b);
        for (int i = 0; i < c.b; ++i)
            for (int j = 0; j <= i; ++j) {
                const double expected = i == j ? c.diag[static_cast<std::size_t>(i)] : 0.0;
                EXPECT_NEAR(theta[i * (i + 1) / 2 + j], expected, 1e-14) << c.var_y << " " << i << j;
                EXPECT_NEAR(theta[block + i * (i + 1) / 2 + j], expected, 1e-14) << c.var_y << " " << i << j;
            }
        for (int k = 0; k < c.C; ++k) EXPECT_NEAR(theta[2 * block + k], c.resid, 1e-14);
    }
}

TEST(RRTheta, RefusedVectorsWriteNothing) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        int b;
        Eigen::VectorXd theta;
        int C;
        bool writes;  // outputs written before the refusal
    };
    Eigen::VectorXd with_nan = Eigen::VectorXd::Zero(8);
    with_nan[3] = std::nan("");
    Eigen::VectorXd with_inf = Eigen::VectorXd::Zero(8);
    with_inf[1] = -inf;
    Eigen::VectorXd overflow = Eigen::VectorXd::Zero(8);
    overflow[0] = 800.0;  // exp overflows: La(0, 0) = inf
    Eigen::VectorXd underflow = Eigen::VectorXd::Zero(8);
    underflow[7] = -800.0;  // exp underflows: a residual variance of 0
    // For b = 2 a vector needs 6 + C entries, so 8 entries fail for C = 3 and 9 fail for C = 2.
    // With b = 0 the length 0 + 1 would fit, so that case is refused for b itself.
    const std::vector<Case> cases = {
        {"one residual too few", 2, Eigen::VectorXd::Zero(8), 3, false},
        {"one entry too many", 2, Eigen::VectorXd::Zero(9), 2, false},
        {"b = 0", 0, Eigen::VectorXd::Zero(1), 1, false},
        {"NaN entry", 2, with_nan, 2, false},
        {"infinite entry", 2, with_inf, 2, false},
        {"overflowing factor", 2, overflow, 2, true},
        {"underflowing residual", 2, underflow, 2, true},
    };
    for (const Case& c : cases) {
        // The 1 x 1 matrix of 42 is a marker: an early refusal must leave its size as well as its
        // value.
        Eigen::MatrixXd Ka = Eigen::MatrixXd::Constant(1, 1, 42.0), Kpe = Ka;
        Eigen::VectorXd resid = Eigen::VectorXd::Constant(c.C, 42.0);
        EXPECT_FALSE(unpack_rr_theta(c.theta, c.b, Ka, Kpe, resid)) << c.name;
        if (!c.writes) {
            EXPECT_EQ(Ka.size(), 1) << c.name;
            EXPECT_EQ(Ka(0, 0), 42.0) << c.name;
            EXPECT_TRUE((resid.array() == 42.0).all()) << c.name;
        }
    }
}

TEST(RRTheta, FactorDerivativeEqualsCentralDifferences) {
    Eigen::VectorXd theta(6);
    theta << 0.3, -0.7, -0.2, 0.4, 1.1, 0.05;  // one factor block of b = 3
    const auto K_of = [](const Eigen::VectorXd& th) {
        Eigen::MatrixXd Ka, Kpe;
        Eigen::VectorXd r = Eigen::VectorXd::Zero(1);
        Eigen::VectorXd full = Eigen::VectorXd::Zero(13);
        full.head(6) = th;
        unpack_rr_theta(full, 3, Ka, Kpe, r);
        return Ka;
    };
    Eigen::MatrixXd Ka, Kpe, La;
    Eigen::VectorXd r = Eigen::VectorXd::Zero(1);
    Eigen::VectorXd full = Eigen::VectorXd::Zero(13);
    full.head(6) = theta;
    ASSERT_TRUE(unpack_rr_theta(full, 3, Ka, Kpe, r, &La));
    // t follows the packed order, so (2, 1) is entry 4. Diagonal entries are stepped on the log
    // scale, which means the derivative must include the factor's own diagonal value there.
    for (int i = 0, t = 0; i < 3; ++i)
        for (int j = 0; j <= i; ++j, ++t) {
            Eigen::VectorXd up = theta, down = theta;
            up[t] += 1e-6;
            down[t] -= 1e-6;
            const Eigen::MatrixXd fd = (K_of(up) - K_of(down)) / 2e-6;
            EXPECT_LT((rr_factor_derivative(La, i, j) - fd).cwiseAbs().maxCoeff(), 1e-8) << i << j;
        }
}

}  // namespace

}  // namespace quennix
