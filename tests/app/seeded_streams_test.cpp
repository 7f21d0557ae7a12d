// Every stochastic routine of the program draws from a stream its caller seeds:
// a call gives the same bytes whatever ran before it in the process, and its
// seed, not the process's history, decides its Monte-Carlo error.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "mme/c_solver.h"
#include "mme/mean_diag_a.h"
#include "mme/mme_fixture.h"
#include "mme/mme_uni_score.h"
#include "mme/sparse_inverse_solver.h"
#include "numerics/randomized_eigen.h"
#include "reml_multi/he_regression.h"
#include "reml_multi/he_start.h"
#include "reml_multi/lowrank_components.h"
#include "reml_multi/multi_fixtures.h"
#include "reml_multi/pcg_slq_reml.h"
#include "reml_single/lowrank_reml.h"
#include "reml_single/pcg_slq_reml.h"
#include "reml_single/reml_cholesky.h"
#include "reml_single/reml_fixture.h"
#include "reml_single/robust_he.h"

namespace quennix {

namespace {

// The exact bits of a result, so that equal means identical.
class SeededBytes {
public:
    // Copies the object's own bytes, with no rounding through text: two results that would print
    // alike but differ in the last bit give different strings, and 0.0 differs from -0.0. The
    // length goes to append because the bytes can hold zeros, at which a C string would end.
    SeededBytes& operator<<(double x) {
        char b[sizeof x];
        std::memcpy(b, &x, sizeof x);
        text_.append(b, sizeof x);
        return *this;
    }
    // The dimensions go in before the values, so a 2x3 and a 3x2 matrix holding the same six
    // numbers do not give equal bytes. Vectors are passed through here as one-column matrices.
    SeededBytes& operator<<(const Eigen::MatrixXd& m) {
        *this << static_cast<double>(m.rows()) << static_cast<double>(m.cols());
        // Walks the storage in order, one column after another for this matrix type. An empty
        // matrix adds nothing beyond its two dimensions.
        for (Eigen::Index i = 0; i < m.size(); ++i) *this << m.data()[i];
        return *this;
    }
    SeededBytes& operator<<(const std::string& s) {
        text_ += s;
        return *this;
    }
    std::string str() const { return text_; }

private:
    std::string text_;
};

// One stochastic routine: its result's bytes under a seed. Routines whose
// stream has no seed of the caller's ignore the argument.
struct StochasticRoutine {
    const char* name;
    // False keeps the routine out of the test that changes the seed; the test that repeats each
    // routine still runs it.
    bool seeded;
    // Each call must do the whole computation again from fresh solvers and logs, or the tests
    // would compare a kept result with itself.
    std::function<std::string(std::uint64_t)> run;
};

// The shared inputs: a dense single-trait problem, two kernels of a
// multi-component one, and a small pedigree model on the sparse equations.
struct SeededInputs {
    remltest::RemlData dense = remltest::simulate(90, 2, 1.0, 1.0, 77);
    // Members are initialised in the order of declaration, so this must stay below the matrix it
    // is cast from.
    Eigen::MatrixXf dense_f = dense.K.cast<float>();
    // Both kernels are 70x70, and the design matrix, the response and the draws in the constructor
    // repeat that number; change them together.
    std::vector<Eigen::MatrixXd> kernels{multi_fixtures::additive_kernel(70, 140, 5),
                                         multi_fixtures::family_kernel(70, 5, 140, 6)};
    Eigen::MatrixXd multi_X = Eigen::MatrixXd::Ones(70, 1);
    Eigen::VectorXd multi_y;
    std::vector<std::string> names{"add", "fam"};
    testmme::Model sparse = testmme::make_model(60, 10, 13);

    // Builds the response from a generator with a fixed seed, so each SeededInputs object holds
    // the same data and only the seed handed to a routine varies. With unit-variance draws, L * u
    // has the kernel as its covariance, and the weights 0.8 and 0.6 give the two components
    // variances of 0.64 and 0.36 beside a residual of 1.
    SeededInputs() {
        std::mt19937_64 gen(9);
        PolarNormal normal;
        // The small ridge on the diagonal is there because a kernel can be singular, and the
        // Cholesky factorization needs a positive definite matrix.
        const Eigen::MatrixXd L0 = Eigen::LLT<Eigen::MatrixXd>(
                                       kernels[0] + 1e-6 * Eigen::MatrixXd::Identity(70, 70)).matrixL();
        const Eigen::MatrixXd L1 = Eigen::LLT<Eigen::MatrixXd>(
                                       kernels[1] + 1e-6 * Eigen::MatrixXd::Identity(70, 70)).matrixL();
        Eigen::VectorXd u0(70), u1(70), e(70);
        // The comma operator fixes the order of the draws: u0, u1, then e for each i. Three
        // separate loops would consume the same stream in another order and give another response.
        for (Eigen::Index i = 0; i < 70; ++i) u0[i] = normal.draw(gen), u1[i] = normal.draw(gen), e[i] = normal.draw(gen);
        multi_y = Eigen::VectorXd::Constant(70, 5.0) + 0.8 * (L0 * u0) + 0.6 * (L1 * u1) + e;
    }
};

// Every number of a dense single-trait fit record.
SeededBytes fit_bytes(const DenseSingleVarianceRecord& fit) {
    SeededBytes bytes;
    // The iteration count belongs to the record, so a fit that reaches the same estimates by a
    // different number of steps counts as a difference.
    bytes << fit.sigma_a2 << fit.sigma_e2 << fit.se_sigma_a2 << fit.se_sigma_e2 << fit.h2 << fit.se_h2
          << static_cast<double>(fit.iterations);
    return bytes;
}

// The closures returned here refer to the inputs and do not copy them, so the caller must keep its
// SeededInputs alive for as long as it runs the cases.
std::vector<StochasticRoutine> stochastic_routines(const SeededInputs& in) {
    // Capturing this reference by reference binds the closures to the matrix data inside the
    // inputs, not to a local variable, so they stay valid after this function returns.
    const auto& d = in.dense;
    std::vector<StochasticRoutine> cases;
    cases.push_back({"Cholesky REML, double K", true, [&d](std::uint64_t seed) {
                         // The log is captured and appended to the fit's bytes, so a number that
                         // changes only in a log line is caught too.
                         std::ostringstream out;
                         const DenseSingleVarianceRecord fit = Tolvary_MKL_cho(d.K, d.X, d.y, 30, STEP_DEFAULT, out, {seed, seed});
                         return (fit_bytes(fit) << out.str()).str();
                     }});
    // Only the first of the two seeds follows the argument here; the second stays at its constant.
    // So the first alone has to change the result in the test that changes the seed.
    cases.push_back({"Cholesky REML, float K, dogleg", true, [&in, &d](std::uint64_t seed) {
                         std::ostringstream out;
                         const DenseSingleVarianceRecord fit =
                             Tolvary_MKL_cho(in.dense_f, d.X, d.y, 30, STEP_DOGLEG, out, {seed, HUTCHINSON_PROBE_SEED});
                         return (fit_bytes(fit) << out.str()).str();
                     }});
    cases.push_back({"sampled-pair HE start", true, [&d](std::uint64_t seed) {
                         std::ostringstream out;
                         const RobustHE he = Robust_HE_init(d.K, d.X, d.y, out, seed);
                         return (SeededBytes() << he.sigma_a2 << he.sigma_e2 << out.str()).str();
                     }});
    cases.push_back({"dense PCG-SLQ REML", true, [&d](std::uint64_t seed) {
                         PcgSlqSettings settings;
                         settings.probe_seed = seed;
                         std::ostringstream out;
                         const DenseSingleVarianceRecord fit = Tolvary_PCG_SLQ(d.K, d.X, d.y, 30, STEP_DEFAULT,
                                                                                PRECISION_FLOAT64, settings, out);
                         return fit_bytes(fit).str();
                     }});
    cases.push_back({"randomized eigendecomposition", true, [&d](std::uint64_t seed) {
                         Eigen::MatrixXd U;
                         Eigen::VectorXd evals;
                         randomized_eig_basic(d.K, 8, 4, 1, U, evals, seed);
                         return (SeededBytes() << U << Eigen::MatrixXd(evals)).str();
                     }});
    // Takes no seed, so its argument is unnamed and the case is marked as not seeded. Its bytes
    // must still be the same in both passes.
    cases.push_back({"dense low-rank REML", false, [&d](std::uint64_t) {
                         multi_fixtures::TempLog log;
                         const DenseSingleVarianceRecord fit = Tolvary_lowrank_adaptive_v3(log.log, d.K, d.X, d.y, 0.95, 60,
                                                                                            30, STEP_DEFAULT);
                         return fit_bytes(fit).str();
                     }});
    // The bytes of all components are joined in the order they are returned. The dimensions
    // written with each U make a change in the number of kept columns visible.
    cases.push_back({"multi-component low-rank kernel factors", true, [&in](std::uint64_t seed) {
                         multi_fixtures::TempLog log;
                         SeededBytes bytes;
                         for (const MultiLowRankComponent& c : build_multi_lowrank_components(
                                  in.kernels, in.names, in.multi_X, 0.9, 20, log.log, seed))
                             bytes << c.U << Eigen::MatrixXd(c.lambda) << c.resid_per_dim;
                         return bytes.str();
                     }});
    // With 70 records there are 70 * 69 / 2 = 2415 distinct pairs, well above the 600 passed here
    // and the 500 of the next case.
    cases.push_back({"multi-component HE regression, sampled pairs", true, [&in](std::uint64_t seed) {
                         multi_fixtures::TempLog log;
                         const MultiComponentREMLResult r =
                             estimateVarianceByHE(in.kernels, in.multi_y, in.names, log.log, 600, &in.multi_X, seed);
                         return (SeededBytes() << Eigen::MatrixXd(r.sigma) << Eigen::MatrixXd(r.sigma_se)).str();
                     }});
    cases.push_back({"multi-component HE start, sampled pairs", true, [&in](std::uint64_t seed) {
                         multi_fixtures::TempLog log;
                         const Eigen::VectorXd start = init_multi_reml_he(
                             in.kernels, in.multi_X, in.multi_y, 2.0, in.names, log.log, nullptr,
                             MULTI_REML_HE_GUARD_THRESHOLD, 500, seed);
                         return (SeededBytes() << Eigen::MatrixXd(start)).str();
                     }});
    // One case for each probe distribution. The closure copies dist, since the loop variable is
    // gone by the time the case runs.
    for (const SLQProbeDist dist : {SLQ_PROBE_RADEMACHER, SLQ_PROBE_GAUSSIAN})
        cases.push_back({dist == SLQ_PROBE_GAUSSIAN ? "multi-component PCG-SLQ REML, Gaussian probes"
                                                    : "multi-component PCG-SLQ REML, Rademacher probes",
                         true, [&in, dist](std::uint64_t seed) {
                             multi_fixtures::TempLog log;
                             const MultiComponentREMLResult r = estimateVarianceByREML_PCG_SLQ(
                                 in.kernels, in.multi_X, in.multi_y, in.names, log.log, 30, 5, 30, 500, 1e-5, dist,
                                 seed, STEP_DEFAULT, PRECISION_FLOAT64);
                             return (SeededBytes() << Eigen::MatrixXd(r.sigma) << r.logL << r.mc_score_se_max).str();
                         }});
    cases.push_back({"sparse Hutchinson score", true, [&in](std::uint64_t seed) {
                         const testmme::Model& m = in.sparse;
                         SparseInverseSolver A;
                         EXPECT_TRUE(A.factorize(m.Ainv));
                         CSolver C;
                         const Params1 at{0.7, 0.9, true};
                         // This evaluation comes before the score: it works on C at the point `at`
                         // and yields Py, and the score call then takes that same C, point and
                         // vector.
                         const EvalRes1 ev = eval_reml_uni(m.Ainv, m.pack, at, C, true);
                         Eigen::VectorXd score;
                         Eigen::MatrixXd AI;
                         // The && skips the score when the evaluation failed. EXPECT is used
                         // because the fatal ASSERT macros cannot stand in a function that returns
                         // a value, such as this one.
                         EXPECT_TRUE(ev.ok && compute_score_AI_uni_dispatch(TRACE_HUTCH, m.Ainv, A, m.pack, at, C,
                                                                            ev.Py, 20, score, AI, seed));
                         return (SeededBytes() << Eigen::MatrixXd(score) << AI).str();
                     }});
    cases.push_back({"mean diagonal of A", true, [&in](std::uint64_t seed) {
                         return (SeededBytes() << estimate_mean_diag_A_hutch(in.sparse.Ainv, 30, seed, 600, 1e-8).value)
                             .str();
                     }});
    cases.push_back({"stochastic log|C|", true, [&in](std::uint64_t seed) {
                         CSolver C;
                         C.backend = MME_BACKEND_PCG;
                         C.use_float32 = 0;
                         C.pcg_tol = 1e-10;
                         // The seed must be set before factorize, since the log-determinant read
                         // below is there once that call returns.
                         C.seed = seed;
                         EXPECT_TRUE(C.factorize(in.sparse.Ainv));
                         return (SeededBytes() << C.logdet).str();
                     }});
    return cases;
}

// Each routine twice in one process, the second pass in the reverse order, so
// every pair of routines runs in both orders and the last one twice in a row.
TEST(SeededStreams, EveryStochasticRoutineRepeatsItsBytesWhateverRanBefore) {
    const SeededInputs in;
    const std::vector<StochasticRoutine> cases = stochastic_routines(in);
    constexpr std::uint64_t seed = 20260422ULL;
    std::vector<std::string> first;
    // Results are stored in case order, so first[i] belongs to cases[i] in the second pass.
    for (const StochasticRoutine& c : cases) first.push_back(c.run(seed));
    // The index is unsigned, so it is tested before it is decremented: with three cases the body
    // sees 2, 1, 0 and stops without wrapping round.
    for (std::size_t i = cases.size(); i-- > 0;) {
        EXPECT_FALSE(first[i].empty()) << cases[i].name;
        // Compared inside EXPECT_TRUE so that a failure prints the routine's name and not two long
        // strings of raw bytes.
        EXPECT_TRUE(cases[i].run(seed) == first[i]) << cases[i].name;
    }
}

// A routine's seed decides its draws: another seed gives other bytes, and
// going back to the first seed gives the first bytes again.
TEST(SeededStreams, TheSeedDecidesTheDraws) {
    const SeededInputs in;
    for (const StochasticRoutine& c : stochastic_routines(in)) {
        if (!c.seeded) continue;
        // The three runs happen from left to right, so the run with the other seed lies between
        // the two that must agree.
        const std::string a = c.run(101), b = c.run(202), a_again = c.run(101);
        EXPECT_TRUE(a != b) << c.name;
        EXPECT_TRUE(a == a_again) << c.name;
    }
}

}  // namespace

}  // namespace quennix
