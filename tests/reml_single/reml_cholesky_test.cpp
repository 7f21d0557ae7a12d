// The Cholesky method against the exact REML optimum, within the Monte-Carlo
// error its Hutchinson traces allow; its iteration rules, output and refusals.
#include "reml_single/reml_cholesky.h"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <sstream>

#include "core/errors.h"
#include "reml_single/dense_single_result.h"
#include "reml_single/reml_fixture.h"
#include "reml_reference.h"

namespace quennix {

namespace {

using remltest::RemlData;

// Runs the Cholesky fit on simulated data and checks its estimates, table and exceptions.
// cholesky_fit() captures the record and the printed text of one call. monte_carlo_sd() turns the
// noise of the trace probes into a margin around the dense optimum from the reference code.
// Several tests compare whole outputs between runs, which works only because the method draws the
// same probes on each call.
struct CholeskyFit {
    double h2 = 0.0;
    DenseSingleVarianceRecord record{};
    std::string out;
};

// K is passed apart from d so that a float copy can be fitted with the same X and y; d.K itself is
// not read here.
template <typename KMatrix>
CholeskyFit cholesky_fit(const KMatrix& K, const RemlData& d, int max_iter, StepMethod step) {
    CholeskyFit f;
    std::ostringstream out;
    f.record = Tolvary_MKL_cho(K, d.X, d.y, max_iter, step, out);
    f.h2 = f.record.h2;
    f.out = out.str();
    return f;
}

// Standard deviations of the stationary point that 48 Rademacher probes leave:
// the score error dg = -(d tr(PK), d tr(P)) / 2 has the covariance of the two
// Hutchinson estimates (Var z'Az = 2 sum_{i != j} A_ij A'_ij / 48 for symmetric
// parts), and the point moves by AI^-1 dg.
Eigen::Vector2d monte_carlo_sd(const Eigen::MatrixXd& K, const Eigen::MatrixXd& X, double a, double e) {
    const Eigen::MatrixXd P = reference::dense_P(reference::dense_V({K}, Eigen::Vector2d(a, e)), X);
    // z'PKz depends only on the symmetric part of PK, and PK is in general not symmetric, so the
    // variance formula needs S. P is symmetric already.
    const Eigen::MatrixXd PK = P * K, S = 0.5 * (PK + PK.transpose());
    // A Rademacher z has z_i squared equal to 1, so diagonal entries add no variance and are
    // subtracted from the full sum. For A = B = [1 0.5; 0.5 2] the sum is 5.5 and the diagonal
    // part 5, giving 2 * 0.5 / 48, about 0.021.
    const auto cov = [](const Eigen::MatrixXd& A, const Eigen::MatrixXd& B) {
        return 2.0 * (A.cwiseProduct(B).sum() - A.diagonal().dot(B.diagonal())) / 48.0;
    };
    Eigen::Matrix2d score_cov;
    // The off-diagonal term is not zero because both traces are estimated from the same probes.
    score_cov << cov(S, S), cov(S, P), cov(S, P), cov(P, P);
    // The factor 1/2 in front of each trace in the score enters its covariance squared.
    score_cov *= 0.25;
    Eigen::Matrix2d info;  // expected information, the AI at the optimum
    info << 0.5 * (PK * PK).trace(), 0.5 * (PK * P).trace(), 0.5 * (PK * P).trace(), 0.5 * (P * P).trace();
    const Eigen::Matrix2d inv = info.inverse();
    // AI^-1 Cov(dg) AI^-1 is the covariance of the shift in the estimates; the square roots of its
    // diagonal are the two margins, sigma_a2 first.
    return (inv * score_cov * inv).diagonal().cwiseSqrt();
}

TEST(CholeskyReml, EstimatesAgreeWithTheExactOptimumWithinTheMonteCarloError) {
    struct Case {
        int n;
        double sigma_a2, sigma_e2;
        std::uint64_t seed;
    };
    const Case cases[] = {{150, 1.0, 1.0, 51}, {250, 3.0, 6.0, 52}};
    for (const auto& c : cases) {
        RemlData d = remltest::simulate(c.n, 2, c.sigma_a2, c.sigma_e2, c.seed);
        // K is rounded to float and back so that the float fit, the double fit and the dense
        // reference all work on the same matrix. Otherwise the float fit would be measured against
        // the optimum of a slightly different K.
        d.K = d.K.cast<float>().cast<double>();
        const reference::RemlOptimum best = reference::profile_reml_optimum(d.K, d.X, d.y);
        const Eigen::Vector2d sd = monte_carlo_sd(d.K, d.X, best.sigma_a2, best.sigma_e2);
        const Eigen::MatrixXf Kf = d.K.cast<float>();
        for (StepMethod step : {STEP_DEFAULT, STEP_DOGLEG}) {
            for (bool single : {false, true}) {
                const CholeskyFit f = single ? cholesky_fit(Kf, d, 30, step) : cholesky_fit(d.K, d, 30, step);
                const std::string what = "n=" + std::to_string(c.n) + (single ? " float" : " double") +
                                         (step == STEP_DOGLEG ? " dogleg" : " line search");
                ASSERT_TRUE(f.record.converged) << what << "\n" << f.out;
                ASSERT_TRUE(f.record.valid) << what;
                // The margin is one standard deviation, not a multiple, so it is tied to these
                // seeds and to the probes the method draws; recheck it when either changes.
                EXPECT_NEAR(f.record.sigma_a2, best.sigma_a2, sd(0)) << what;
                EXPECT_NEAR(f.record.sigma_e2, best.sigma_e2, sd(1)) << what;
                const double loglik = reference::dense_reml(d.K, d.X, d.y, f.record.sigma_a2, f.record.sigma_e2).logL;
                // The fit may fall short of the optimum by 0.1 percent, for example 0.3 at a
                // log-likelihood of -300. The next check bounds the other side, where only
                // rounding can put it above the optimum.
                EXPECT_LE(best.loglik - loglik, 1e-3 * std::abs(best.loglik)) << what;
                EXPECT_GE(best.loglik - loglik, -1e-9 * std::abs(best.loglik)) << what;
                EXPECT_DOUBLE_EQ(f.h2, f.record.h2);
                // A NaN standard error fails here too, since NaN is not greater than zero.
                EXPECT_GT(f.record.se_sigma_a2, 0.0);
                EXPECT_GT(f.record.se_h2, 0.0);
            }
        }
    }
}

// Every row of the table is a point the method evaluated: its log-likelihood
// never falls, and the last row's is that of the published estimates.
TEST(CholeskyReml, TheTableAndTheResultBelongToEvaluatedPoints) {
    RemlData d = remltest::simulate(120, 2, 1.0, 2.0, 53);
    const CholeskyFit f = cholesky_fit(d.K, d, 30, STEP_DEFAULT);
    // Groups 1 to 4 are the iteration, log-likelihood, sa2 and se2. Headings, rules and result
    // lines do not match and are skipped by the loop.
    static const std::regex row(R"(^ {0,3}(\d+) +(-?\d+\.\d\d) +(\d+\.\d{6}) +(\d+\.\d{6}) +\d+\.\d{3} +\d\.\d{4}$)");
    std::istringstream in(f.out);
    std::vector<double> logliks;
    double last_a = 0, last_e = 0;
    int rows = 0;
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, row)) continue;
        // Counting while comparing demands that the rows are numbered 1, 2, 3 and so on, with no
        // gap or repeat.
        EXPECT_EQ(std::stoi(m[1]), ++rows);
        logliks.push_back(std::stod(m[2]));
        last_a = std::stod(m[3]), last_e = std::stod(m[4]);
    }
    ASSERT_GE(rows, 3) << f.out;
    // Printed values lie on a grid of 0.01, so the slack covers only the parsing of decimals:
    // -100.00 followed by -100.01 already fails.
    for (std::size_t k = 1; k < logliks.size(); ++k) EXPECT_GE(logliks[k], logliks[k - 1] - 0.005) << k;
    // Six printed decimals leave an error of at most 5e-7, which is within the tolerance.
    EXPECT_NEAR(last_a, f.record.sigma_a2, 1e-6);
    EXPECT_NEAR(last_e, f.record.sigma_e2, 1e-6);
    // Both forms omit the constant -(n - p) log(2 pi) / 2.
    EXPECT_NEAR(logliks.back(), reference::dense_reml(d.K, d.X, d.y, last_a, last_e).logL, 0.006);

    // These pieces fix the wording and layout but stop before the numbers that depend on the data.
    for (const std::string& text :
         {std::string("🏁 Quennix (LLT, dense G)\nn=120, p=2, Hutch=48, tol_ll_rel=0.000001\nInit: sa2="),
          std::string("\nIter         LogLik           sa2           se2       |score|        h2\n") +
              std::string(74, '-') + "\n",
          std::string("✓ Converged (relative LL change < 0.000001)\n\n") + std::string(67, '=') + "\n" +
              std::string(67, '=') + "\nComponent             Estimate          SE\n" + std::string(67, '-') +
              "\nGenetic(sa2)   "}) {
        EXPECT_NE(f.out.find(text), std::string::npos) << text << "\n" << f.out;
    }
    // The same run repeats itself exactly in the same process.
    EXPECT_EQ(cholesky_fit(d.K, d, 30, STEP_DEFAULT).out, f.out);
}

// A limit of 0 is raised to three iterations, which the three printed rows show.
TEST(CholeskyReml, IterationFloorAndLimit) {
    RemlData d = remltest::simulate(80, 2, 1.0, 1.0, 54);
    const CholeskyFit f = cholesky_fit(d.K, d, 0, STEP_DEFAULT);
    std::istringstream in(f.out);
    int rows = 0;
    for (std::string line; std::getline(in, line);)
        if (std::regex_match(line, std::regex(R"(^ {0,3}\d+ +-?\d+\.\d\d .*)"))) ++rows;
    EXPECT_EQ(rows, 3) << f.out;
    // Standard errors are published whichever way the loop ended.
    EXPECT_TRUE(std::isfinite(f.record.se_sigma_a2));
    EXPECT_TRUE(f.record.valid);
    // These four step methods take the same path as the default here, so their whole output must
    // match it character for character. Dogleg is left out because it chooses its steps
    // differently.
    for (StepMethod step : {STEP_LINE_SEARCH, STEP_MULTI_TRY, STEP_AI_HALVING, STEP_GCTA_AI})
        EXPECT_EQ(cholesky_fit(d.K, d, 0, step).out, f.out) << step;
}

TEST(CholeskyReml, RefusesWhatItCannotFit) {
    const RemlData d = remltest::simulate(20, 2, 1.0, 1.0, 55);
    // One stream serves all the refused calls, so a line printed by any of them shows up in the
    // single check below.
    std::ostringstream out;
    const auto message_of = [&](const Eigen::MatrixXd& K, const Eigen::MatrixXd& X, const Eigen::VectorXd& y) {
        try {
            Tolvary_MKL_cho(K, X, y, 30, STEP_DEFAULT, out);
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        // Reached only when nothing was thrown; the text matches none of the expected messages, so
        // the comparison fails.
        return std::string("no error");
    };
    EXPECT_EQ(message_of(d.K.topLeftCorner(19, 20), d.X, d.y), "Tolvary_MKL_cho: dimension mismatch");
    EXPECT_EQ(message_of(d.K, d.X.topRows(19), d.y), "Tolvary_MKL_cho: dimension mismatch");
    EXPECT_EQ(message_of(d.K, d.X, Eigen::VectorXd::Constant(20, 1.0)),
              "Tolvary_MKL_cho: the response has the same value in all 20 records; there is no variance to partition");
    // Checked before the NaN run, which writes to the same stream and whose output is not tested.
    EXPECT_EQ(out.str(), "");
    RemlData broken = d;
    // Both mirrored entries are set, so K stays symmetric in its pattern and the NaN is met
    // whichever triangle is read.
    broken.K(4, 2) = broken.K(2, 4) = std::nan("");
    EXPECT_THROW(Tolvary_MKL_cho(broken.K, broken.X, broken.y, 30, STEP_DEFAULT, out), NumericalFailure);
}

}  // namespace

}  // namespace quennix
