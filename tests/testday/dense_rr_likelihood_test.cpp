/*
 * Checks the dense evaluation and its score and AI matrix against reference values built from the
 * same simulated records by separate code. The records go through a text file and the program's
 * own reader, and the design matrix X that comes back is handed to the reference side, so both
 * describe one model. The evaluation at a theta must come first, since the score call takes it as
 * input. The first test goes through several model sizes with few records; the second uses more
 * records and compares one thread with three.
 */
#include <gtest/gtest.h>

#include <omp.h>

#include <cmath>
#include <sstream>

#include "reml_multi/exact_evaluation.h"
#include "reml_reference.h"
#include "rr_fixture.h"
#include "testday/dense_rr_evaluation.h"
#include "testday/dense_rr_score.h"
#include "testday/rr_theta.h"
#include "testday/test_day_data.h"

namespace quennix {

namespace {

using rrfix::rel;
using rrfix::Simulated;

// The data set of a simulated file: ID 1, yield 2, DIM 3, HTD 4 (a factor),
// weight 5 (a covariate); 0-based columns below.
struct Loaded {
    // Holds the text file that load writes and the reader then opens.
    testutil::TempDir dir;
    DenseTestDayRRData data;
    Eigen::MatrixXd Kr;
};

// Takes b as the number of curve coefficients, while the reader wants the polynomial order, hence
// b - 1: three coefficients mean order 2. Kr is built from the data just read, so it has to come
// last.
void load(Loaded& l, const Simulated& s, const std::string& text, int b, const std::vector<double>& breaks) {
    testutil::write_file(l.dir.file("td.txt"), text);
    std::ostringstream quiet;
    l.data = read_test_day_rr_dense_data(l.dir.file("td.txt"), s.ids, 1, 2, 3, {3}, {4}, b - 1, breaks, quiet);
    l.Kr = build_rr_record_kinship(s.A, l.data);
}

struct ModelCase {
    int b;
    std::vector<double> breaks;
};

// Each list of breaks gives one residual class more than it has entries. The sizes run from b = 1
// with one class, which is 2 + 1 = 3 parameters, to b = 4 with three classes, which is 20 + 3 =
// 23.
const std::vector<ModelCase> MODEL_CASES = {{1, {}}, {2, {150}}, {3, {100, 200}}, {4, {}}, {4, {120, 240}}};

TEST(DenseRREvaluation, LikelihoodScoreAndAIAgreeWithTheMixedModelEquationsOracle) {
    const Simulated s = rrfix::simulate(40, 150, 6, 4601);
    testped::FixtureDraws draws(77);
    for (const ModelCase& mc : MODEL_CASES) {
        SCOPED_TRACE("b = " + std::to_string(mc.b) + ", classes = " + std::to_string(mc.breaks.size() + 1));
        Loaded l;
        load(l, s, rrfix::file_text(s), mc.b, mc.breaks);
        const int C = static_cast<int>(mc.breaks.size()) + 1;
        ASSERT_EQ(l.data.n_records, 150);
        ASSERT_GT(l.data.n_fixed, 2);  // intercept, HTD levels, the covariate
        const rrfix::ModelInputs in = rrfix::model_inputs(s.records, l.data.X, mc.b, mc.breaks, s);
        const Eigen::VectorXd theta = rrfix::random_theta(mc.b, C, draws);
        // The reference works through the mixed model equations and returns -2 logL, so it shares
        // no factorisation of V with the evaluation under test.
        const auto minus2 = [&](const Eigen::VectorXd& th) {
            return rrfix::henderson_minus2_logL(in, rrfix::covariances(th, mc.b, C));
        };

        const TestDayRRDenseEval eval = eval_test_day_rr_dense(l.data, l.Kr, theta);
        ASSERT_TRUE(eval.ok);
        EXPECT_EQ(eval.jitter_V, 0.0);
        // The values themselves are compared, not differences between two thetas, so additive
        // constants must agree as well.
        EXPECT_LT(rel(-2.0 * eval.logL, minus2(theta)), 1e-10) << -2.0 * eval.logL << " vs " << minus2(theta);
        const Eigen::MatrixXd V_ref = rrfix::dense_V(in, rrfix::covariances(theta, mc.b, C));
        EXPECT_LT((eval.V() - V_ref).cwiseAbs().maxCoeff(), 1e-12 * V_ref.cwiseAbs().maxCoeff());
        // Exact equality: the two triangles must match to the last bit, not just within rounding.
        EXPECT_TRUE(eval.V() == eval.V().transpose());

        Eigen::VectorXd score;
        Eigen::MatrixXd AI;
        ASSERT_TRUE(compute_score_ai_test_day_rr_dense(l.data, l.Kr, theta, eval, score, AI));
        ASSERT_EQ(score.size(), theta.size());
        EXPECT_TRUE(AI == AI.transpose());

        // Score: central differences of the oracle's log-likelihood.
        const double h = 1e-5;
        for (Eigen::Index t = 0; t < theta.size(); ++t) {
            Eigen::VectorXd up = theta, down = theta;
            up[t] += h;
            down[t] -= h;
            // The factor -0.5 turns the difference of -2 logL into a slope of logL.
            const double fd = -0.5 * (minus2(up) - minus2(down)) / (2.0 * h);
            EXPECT_LT(rel(score[t], fd), 1e-5) << "entry " << t << ": " << score[t] << " vs " << fd;
        }

        // AI: (dV_s Py)' P (dV_t Py) / 2 with dV by central differences of the
        // written-out V(theta), plus the ridge on the diagonal.
        const Eigen::MatrixXd P = reference::dense_P(V_ref, in.X);
        const Eigen::VectorXd Py = P * in.y;
        Eigen::MatrixXd dVPy(in.y.size(), theta.size());
        for (Eigen::Index t = 0; t < theta.size(); ++t) {
            Eigen::VectorXd up = theta, down = theta;
            up[t] += h;
            down[t] -= h;
            const Eigen::MatrixXd dV = (rrfix::dense_V(in, rrfix::covariances(up, mc.b, C)) -
                                        rrfix::dense_V(in, rrfix::covariances(down, mc.b, C))) / (2.0 * h);
            // Column t holds dV_t Py, so the single product below gives the whole matrix of
            // quadratic forms.
            dVPy.col(t) = dV * Py;
        }
        const Eigen::MatrixXd AI_ref = 0.5 * dVPy.transpose() * P * dVPy;
        for (Eigen::Index s_ = 0; s_ < theta.size(); ++s_)
            for (Eigen::Index t = 0; t < theta.size(); ++t) {
                // For a diagonal entry of 50 the ridge is 5e-7, which is 1e-8 of the scale and
                // five times the diagonal tolerance of 2e-9. Entries below 1 get a flat 1e-8.
                const double ridge = s_ == t ? 1e-8 * std::max(std::abs(AI_ref(t, t)), 1.0) : 0.0;
                const double scale = std::max(1.0, std::abs(AI_ref(s_, t)));
                // The diagonal is held tighter than the ridge, so a missing ridge shows.
                const double tol = s_ == t ? 2e-9 : 1e-7;
                EXPECT_LT(std::abs(AI(s_, t) - AI_ref(s_, t) - ridge) / scale, tol)
                    << "AI(" << s_ << ", " << t << "): " << AI(s_, t) << " vs " << AI_ref(s_, t);
            }
    }
}

TEST(DenseRREvaluation, ThreadedPathsAgreeWithTheOracleAndWithOneThread) {
    // 700 records: the column loops, the trace tiles and the low-rank update of
    // P run on the OpenMP team.
    const Simulated s = rrfix::simulate(200, 700, 20, 4606);
    const std::vector<double> breaks = {150};
    Loaded l;
    load(l, s, rrfix::file_text(s), 3, breaks);
    testped::FixtureDraws draws(11);
    const Eigen::VectorXd theta = rrfix::random_theta(3, 2, draws);
    // The thread setting outlasts the loop, so the former value is kept and put back after both
    // runs.
    const int previous = omp_get_max_threads();
    struct Run {
        TestDayRRDenseEval eval;
        Eigen::VectorXd score;
        Eigen::MatrixXd AI;
    };
    std::vector<Run> runs;
    // The order matters below: runs[0] is the single thread and is held against the oracle,
    // runs[1] is the team of three and is held against runs[0].
    for (int threads : {1, 3}) {
        omp_set_num_threads(threads);
        Run r;
        r.eval = eval_test_day_rr_dense(l.data, l.Kr, theta);
        ASSERT_TRUE(r.eval.ok);
        ASSERT_TRUE(compute_score_ai_test_day_rr_dense(l.data, l.Kr, theta, r.eval, r.score, r.AI));
        runs.push_back(std::move(r));
    }
    omp_set_num_threads(previous);
    const rrfix::ModelInputs in = rrfix::model_inputs(s.records, l.data.X, 3, breaks, s);
    const double oracle = rrfix::henderson_minus2_logL(in, rrfix::covariances(theta, 3, 2));
    EXPECT_LT(rel(-2.0 * runs[0].eval.logL, oracle), 1e-10);
    // The score by its definition, with P and dV (central differences) written out.
    const Eigen::MatrixXd P = reference::dense_P(rrfix::dense_V(in, rrfix::covariances(theta, 3, 2)), in.X);
    const Eigen::VectorXd Py = P * in.y;
    for (Eigen::Index t = 0; t < theta.size(); ++t) {
        Eigen::VectorXd up = theta, down = theta;
        up[t] += 1e-5;
        down[t] -= 1e-5;
        const Eigen::MatrixXd dV = (rrfix::dense_V(in, rrfix::covariances(up, 3, 2)) -
                                    rrfix::dense_V(in, rrfix::covariances(down, 3, 2))) / 2e-5;
        // P and dV are symmetric, so the sum of their elementwise product is tr(P dV) without
        // forming the product matrix.
        const double expected = 0.5 * (Py.dot(dV * Py) - P.cwiseProduct(dV).sum());
        EXPECT_LT(rel(runs[0].score[t], expected), 1e-6) << t << ": " << runs[0].score[t] << " vs " << expected;
    }
    EXPECT_TRUE(runs[0].eval.V() == runs[1].eval.V());  // built column by column, whatever the team
    // Sums split over a team can round differently, so logL, score and AI get tolerances where V
    // had to be identical.
    EXPECT_LT(rel(runs[1].eval.logL, runs[0].eval.logL), 1e-13);
    for (Eigen::Index t = 0; t < theta.size(); ++t) {
        EXPECT_LT(rel(runs[1].score[t], runs[0].score[t]), 1e-10) << t;
        for (Eigen::Index u = 0; u < theta.size(); ++u) EXPECT_LT(rel(runs[1].AI(t, u), runs[0].AI(t, u)), 1e-10);
    }
}

}  // namespace

}  // namespace quennix
