/*
 * Runs Lanczos from given and random probe vectors and checks the quadrature rules that come back.
 * Each rule holds nodes, weights and z2, and z2 times the weighted sum of f over the nodes
 * estimates z' f(A) z. Single-probe runs are checked first, against full eigendecompositions and
 * short runs worked by hand. The probe sets are then held to those single runs: exactly when built
 * one probe at a time, within rounding when built with block products. The operators count their
 * calls, so the number of products is tested along with the values.
 */
#include "numerics/lanczos.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "dense_fixtures.h"

namespace quennix {

namespace {

using MatrixOp = fixtures::CountingOperator;

// The weights sum to 1, so the factor z2 restores the length of the probe: f = 1 gives z'z. With
// log, every node must be positive for a finite result.
double quadrature(const SLQProbe& r, double (*f)(double)) {
    double s = 0;
    for (Eigen::Index i = 0; i < r.nodes.size(); ++i) s += r.weights[i] * f(r.nodes[i]);
    return r.z2 * s;
}

TEST(Lanczos, FullRunReproducesQuadraticFormOfLog) {
    const int n = 8;
    MatrixOp A{fixtures::spd_matrix(n, 71)};
    const Eigen::VectorXd z = fixtures::uniform_matrix(n, 1, 72).col(0);
    // z' log(A) z from a full eigendecomposition.
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(A.A);
    // In the eigenbasis z' log(A) z is the sum of c_i^2 * log(lambda_i), where c = V'z.
    const Eigen::VectorXd c = es.eigenvectors().transpose() * z;
    const double want = (c.array().square() * es.eigenvalues().array().log()).sum();

    const SLQProbe r = lanczos_one_probe_operator(A.op(), z, n);
    ASSERT_EQ(r.nodes.size(), n);
    // One operator product per step, with none spent on setting up or finishing.
    EXPECT_EQ(A.calls, n);
    EXPECT_DOUBLE_EQ(r.z2, z.squaredNorm());
    EXPECT_NEAR(quadrature(r, std::log), want, 1e-9 * std::abs(want) + 1e-10);
    EXPECT_NEAR(r.weights.sum(), 1.0, 1e-13);
    for (Eigen::Index i = 1; i < r.nodes.size(); ++i) EXPECT_LE(r.nodes[i - 1], r.nodes[i]);
    // The Ritz values of a full run are A's eigenvalues.
    EXPECT_LT((r.nodes - es.eigenvalues()).cwiseAbs().maxCoeff(), 1e-10);

    // More steps than n: the Krylov space is exhausted at step n, though rounding
    // keeps the off-diagonal above the breakdown threshold; the rule still holds.
    for (int steps : {n + 1, n + 6}) {
        SCOPED_TRACE(steps);
        MatrixOp B{A.A};
        const SLQProbe longer = lanczos_one_probe_operator(B.op(), z, steps);
        EXPECT_LE(longer.nodes.size(), steps);
        EXPECT_GE(longer.nodes.size(), n);
        EXPECT_NEAR(quadrature(longer, std::log), want, 1e-8 * std::abs(want) + 1e-9);
        EXPECT_NEAR(longer.weights.sum(), 1.0, 1e-12);
    }

    // The dense-operator form is the same run.
    const SLQProbe d = lanczos_one_probe_dense_op(A.op(), n, z, n);
    // Exact equality, not a tolerance: both entry points must carry out the same arithmetic.
    EXPECT_EQ(d.nodes, r.nodes);
    EXPECT_EQ(d.weights, r.weights);
}

TEST(Lanczos, ShortAndDegenerateRuns) {
    struct Case {
        const char* name;
        Eigen::MatrixXd A;
        Eigen::VectorXd z;
        int steps;
        Eigen::Index nodes;
        double node0;  // checked when nodes == 1
        double z2;
        int calls;
    };
    Eigen::VectorXd e2 = Eigen::VectorXd::Zero(5);
    e2[2] = 1;
    Eigen::VectorXd pm(4);
    pm << 1, -1, -1, 1;
    // From z = (1, 0) the first product is (2, 1e-30). Taking out alpha = 2 leaves a remainder of
    // norm 1e-30, which stops the run at the single node 2. With 2e-30 in the next matrix the run
    // takes its second step.
    Eigen::Matrix2d tiny;  // off-diagonal exactly at the breakdown threshold
    tiny << 2, 1e-30, 1e-30, 3;
    Eigen::Matrix2d above;
    above << 2, 2e-30, 2e-30, 3;
    const Eigen::MatrixXd S = fixtures::spd_matrix(6, 73);
    // One step gives the Rayleigh quotient z'Sz / z'z, which for a probe of ones is S.sum() / 6. A
    // multiple of the identity leaves no remainder, so one step is enough whatever the limit. A
    // zero or empty probe is expected to give node 0 with weight 1 and z2 = 1, not 0, and still
    // costs one product.
    const Case cases[] = {
        {"one step", S, Eigen::VectorXd::Ones(6), 1, 1, S.sum() / 6.0, 6.0, 1},
        {"c I with coordinate probe", 3.5 * Eigen::MatrixXd::Identity(5, 5), e2, 10, 1, 3.5, 1.0, 1},
        {"c I with +-1 probe", 2.0 * Eigen::MatrixXd::Identity(4, 4), pm, 30, 1, 2.0, 4.0, 1},
        {"zero probe", S, Eigen::VectorXd::Zero(6), 10, 1, 0.0, 1.0, 1},
        {"n = 0", Eigen::MatrixXd(0, 0), Eigen::VectorXd(0), 5, 1, 0.0, 1.0, 1},
        {"n = 1", Eigen::MatrixXd::Constant(1, 1, 1.7), -Eigen::VectorXd::Ones(1), 30, 1, 1.7, 1.0, 1},
        {"beta equal to 1e-30 stops", tiny, Eigen::Vector2d(1, 0), 5, 1, 2.0, 1.0, 1},
        {"beta above 1e-30 goes on", above, Eigen::Vector2d(1, 0), 2, 2, 0.0, 1.0, 2},
        {"steps cap the run", S, Eigen::VectorXd::Ones(6), 3, 3, 0.0, 6.0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MatrixOp A{c.A};
        const SLQProbe r = lanczos_one_probe_operator(A.op(), c.z, c.steps);
        ASSERT_EQ(r.nodes.size(), c.nodes);
        ASSERT_EQ(r.weights.size(), c.nodes);
        EXPECT_EQ(A.calls, c.calls);
        // Compared exactly because the squared entries are whole numbers and their sums have no
        // rounding.
        EXPECT_EQ(r.z2, c.z2);
        EXPECT_NEAR(r.weights.sum(), 1.0, 1e-14);
        if (c.nodes == 1) {
            EXPECT_NEAR(r.nodes[0], c.node0, 1e-14);
            EXPECT_EQ(r.weights[0], 1.0);
        }
    }
}

TEST(Lanczos, ThirtyStepRunOnLargerOperator) {
    const int n = 60;
    MatrixOp A{fixtures::spd_matrix(n, 74)};
    const Eigen::VectorXd z = rademacher_vec(n, 9, 0);
    const SLQProbe r = lanczos_one_probe_operator(A.op(), z, 30);
    EXPECT_EQ(r.nodes.size(), 30);
    EXPECT_EQ(A.calls, 30);
    // Entries of +-1 make z'z equal to n exactly.
    EXPECT_EQ(r.z2, n);
    // Ritz values lie inside the spectrum.
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(A.A);
    // Ritz values are eigenvalues of A projected on the Krylov space, so they cannot pass its
    // extreme eigenvalues; the 1e-10 is for rounding.
    EXPECT_GE(r.nodes.minCoeff(), es.eigenvalues().minCoeff() - 1e-10);
    EXPECT_LE(r.nodes.maxCoeff(), es.eigenvalues().maxCoeff() + 1e-10);
}

TEST(Lanczos, NonFiniteOperatorAndBadArgumentsFail) {
    const VectorOperator nan_op = [](const Eigen::VectorXd& v, Eigen::VectorXd& out) {
        out = Eigen::VectorXd::Constant(v.size(), std::numeric_limits<double>::quiet_NaN());
    };
    const Eigen::VectorXd z = Eigen::VectorXd::Ones(4);
    try {
        lanczos_one_probe_operator(nan_op, z, 5);
        // Reached only if nothing was thrown; FAIL then leaves the test.
        FAIL();
    } catch (const std::runtime_error& e) {
        // The two entry points report the same failure with different texts, and each text is
        // compared in full.
        EXPECT_STREQ(e.what(), "multi PCG-SLQ: Lanczos tridiagonal eigensolve failed");
    }
    try {
        lanczos_one_probe_dense_op(nan_op, 4, z, 5);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "SLQ: eig(T) failed");
    }
    MatrixOp I{Eigen::MatrixXd::Identity(4, 4)};
    EXPECT_THROW(lanczos_one_probe_operator(I.op(), z, 0), std::invalid_argument);
    // The stated size 5 disagrees with the probe's length 4.
    EXPECT_THROW(lanczos_one_probe_dense_op(I.op(), 5, z, 3), std::invalid_argument);
    // Size and step count are valid here, so the run gets as far as calling the empty
    // std::function, whose own exception comes through.
    EXPECT_THROW(lanczos_one_probe_operator(VectorOperator(), z, 3), std::bad_function_call);
}

TEST(Lanczos, DenseProbeSetIsEightFixedRademacherRuns) {
    const int n = 40;
    MatrixOp A{fixtures::spd_matrix(n, 75)};
    const std::vector<SLQProbe> set =
        slq_precompute_dense_op(n, DENSE_SLQ_PROBES, DENSE_SLQ_STEPS, DENSE_SLQ_SEED, A.op());
    ASSERT_EQ(set.size(), 8u);
    for (int p = 0; p < 8; ++p) {
        SCOPED_TRACE(p);
        // The seed and the step count are written as numbers, as is the 8 above, so changing one
        // of the DENSE_SLQ constants fails here. The last argument is the probe's index, which
        // selects its vector.
        const SLQProbe one = lanczos_one_probe_dense_op(A.op(), n, rademacher_vec(n, 20251123ULL, p), 30);
        EXPECT_EQ(set[p].nodes, one.nodes);
        EXPECT_EQ(set[p].weights, one.weights);
        EXPECT_EQ(set[p].z2, n);
    }
    const std::vector<SLQProbe> again = slq_precompute_dense_op(n, 8, 30, 20251123ULL, A.op());
    for (int p = 0; p < 8; ++p) EXPECT_EQ(again[p].nodes, set[p].nodes);

    // With 30 steps on a 40 x 40 matrix the probe average estimates log|A| roughly.
    double est = 0;
    // For independent +-1 entries the expected value of z' log(A) z is tr log(A) = log|A|, so the
    // mean over 8 probes estimates it.
    for (const SLQProbe& r : set) est += quadrature(r, std::log) / 8.0;
    const double want = std::log(A.A.partialPivLu().determinant());
    // The wide margin allows for the scatter of only 8 probes; it catches gross errors, not small
    // ones.
    EXPECT_NEAR(est, want, 0.25 * std::abs(want) + 1.0);
}

// The probes run side by side with one block product per step: the same
// rules as one probe at a time, up to the rounding of the block product, also
// for probes that break down (identity, within a step or two) and a kernel with three
// distinct eigenvalues (Krylov space exhausted after three steps).
TEST(Lanczos, BlockProbeSetMatchesProbeByProbeRuns) {
    const int n = 40;
    Eigen::VectorXd three(n);
    // The diagonal cycles through 0.5, 1.25 and 2.0, which occur 14, 13 and 13 times.
    for (int i = 0; i < n; ++i) three[i] = 0.5 + 0.75 * (i % 3);
    const std::vector<Eigen::MatrixXd> kernels = {fixtures::spd_matrix(n, 75), Eigen::MatrixXd::Identity(n, n),
                                                  Eigen::MatrixXd(three.asDiagonal())};
    for (std::size_t c = 0; c < kernels.size(); ++c) {
        SCOPED_TRACE(c);
        MatrixOp A{kernels[c]};
        int block_calls = 0;
        // Uses the same matrix as the single-probe operator but counts whole block products,
        // however many columns each has.
        const BlockOperator block = [&](const Eigen::MatrixXd& in, Eigen::MatrixXd& out) {
            ++block_calls;
            out = kernels[c] * in;
        };
        const std::vector<SLQProbe> one = slq_precompute_dense_op(n, 8, 30, 20251123ULL, A.op());
        const std::vector<SLQProbe> side = slq_precompute_dense_block_op(n, 8, 30, 20251123ULL, block);
        ASSERT_EQ(side.size(), 8u);
        // One block product per step of the longest probe.
        Eigen::Index longest = 0;
        for (const SLQProbe& r : one) longest = std::max(longest, r.nodes.size());
        // Products go on until the last probe has finished, and a probe that stops early must not
        // end the others.
        EXPECT_EQ(block_calls, longest);
        // For the identity, confirms that the probes really do break down before the limit of 30.
        if (c == 1) {
            EXPECT_LT(longest, 30);
        }
        for (int p = 0; p < 8; ++p) {
            ASSERT_EQ(side[p].nodes.size(), one[p].nodes.size());
            EXPECT_LT((side[p].nodes - one[p].nodes).cwiseAbs().maxCoeff(), 1e-10);
            EXPECT_LT((side[p].weights - one[p].weights).cwiseAbs().maxCoeff(), 1e-10);
            EXPECT_EQ(side[p].z2, n);
            // Exact quadrature where the spectrum has few points: z' log(K) z = tr log(K) for +-1 probes.
            if (c == 2) {
                // Each z_i^2 is 1, so every probe gives the trace itself: 14 log 0.5 + 13 log 1.25
                // + 13 log 2, about 2.208.
                EXPECT_NEAR(quadrature(side[p], std::log), three.array().log().sum(), 1e-10);
            }
        }
    }
    // With no probes the empty operator must not be called; the result is an empty set.
    EXPECT_TRUE(slq_precompute_dense_block_op(n, 0, 30, 1, BlockOperator()).empty());
    // The step count has to be checked before the operator is used, otherwise the empty operator
    // would throw std::bad_function_call instead.
    EXPECT_THROW(slq_precompute_dense_block_op(n, 2, 0, 1, BlockOperator()), std::invalid_argument);
}

}  // namespace

}  // namespace quennix
