// The finite-difference score of the sparse test-day equations on its fast
// path: C refilled on a kept pattern and the difference points refactorised at
// the same time on solvers holding a copy of one symbolic analysis. The
// reference is the plain route written out here: C assembled afresh at each
// point and central differences of the evaluations of one solver; C's own
// reference is a sum of triplets of the model's terms.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <map>
#include <utility>
#include <vector>
#include <sstream>

#include "mme/mme_solver_settings.h"
#include "rr_fixture.h"
#include "testday/rr_theta.h"
#include "testday/sparse_rr_evaluation.h"
#include "testday/sparse_rr_model.h"
#include "testday/sparse_rr_score.h"
#include "testday/test_day_data.h"

namespace quennix {

namespace {

// Each test fills this in place and keeps it alive, because a pattern is tied to the very Ainv and
// sdata objects it was built from.
struct FDFixture {
    testutil::TempDir dir;
    rrfix::Simulated s;
    DenseTestDayRRData data;
    SparseTestDayRRData sdata;
    SpMat Ainv;
};

// Writes the simulated records to a file and reads them back, so the sparse data pass through the
// same reader as real input. The curves have b coefficients, hence the polynomial order b - 1.
void load_fd_fixture(FDFixture& f, int b, const std::vector<double>& breaks) {
    f.s = rrfix::simulate(60, 240, 10, 7207);
    testutil::write_file(f.dir.file("td.txt"), rrfix::file_text(f.s, {}));
    std::ostringstream quiet;
    f.data = read_test_day_rr_dense_data(f.dir.file("td.txt"), f.s.ids, 1, 2, 3, {3}, {4}, b - 1, breaks, quiet);
    f.sdata = make_sparse_test_day_rr_data(f.data);
    // With both arguments zero only exact zeros are dropped, so the pattern of Ainv is that of its
    // true nonzeros.
    f.Ainv = f.s.Ainv.sparseView(0.0, 0.0);
    f.Ainv.makeCompressed();
}

// A theta inside the parameter space with correlated curves.
Eigen::VectorXd fd_theta(int b, int classes, double shift) {
    Eigen::VectorXd theta(rr_theta_size(b, classes));
    const int q = rr_factor_block_size(b);
    // The second block starts at t = q. With b = 3 and shift 0.3, the last diagonal of that block
    // is 0.3 - 0.6 - 0.2 = -0.5, and its entry (2, 1) is 0.45 - 0.1 = 0.35. Diagonals are logs, so
    // a negative value is still a valid factor.
    for (int blk = 0; blk < 2; ++blk)
        for (int i = 0, t = blk * q; i < b; ++i)
            for (int j = 0; j <= i; ++j, ++t) theta[t] = (i == j) ? shift - 0.3 * i - 0.2 * blk : 0.15 * (i + j) - 0.1;
    for (int c = 0; c < classes; ++c) theta[2 * q + c] = 0.5 + 0.2 * c - shift;
    return theta;
}

// Puts both solvers on the direct backend and factorises Ainv. A failed ASSERT leaves only this
// helper, not the calling test, and it requires the void return type.
void fd_ldlt(CSolver& C, SparseInverseSolver& A, const SpMat& Ainv) {
    MMESolverSettings s;
    s.backend = MME_BACKEND_LDLT;
    configure_csolver(C, s);
    A.backend = MME_BACKEND_LDLT;
    ASSERT_TRUE(A.factorize(Ainv));
}

// Compares the stored arrays byte by byte, which is stricter than ==: 0.0 and -0.0 differ here.
// The sizes are tested first so that the later comparisons cover arrays of equal length. Both
// matrices must be compressed, as the raw arrays are read without gaps in mind.
bool same_bits(const SpMat& a, const SpMat& b) {
    return a.rows() == b.rows() && a.nonZeros() == b.nonZeros() &&
           std::memcmp(a.outerIndexPtr(), b.outerIndexPtr(), sizeof(int) * (a.outerSize() + 1)) == 0 &&
           std::memcmp(a.innerIndexPtr(), b.innerIndexPtr(), sizeof(int) * a.nonZeros()) == 0 &&
           std::memcmp(a.valuePtr(), b.valuePtr(), sizeof(double) * a.nonZeros()) == 0;
}

// C from triplets, the model's terms in their order (each record's, then the
// priors), each entry summed by Eigen from its first term, the fixed block
// summed apart from zero: the reference for the bits of the assembly, which
// builds C's pattern first and needs no triplets.
SpMat triplet_C(const SpMat& Ainv, const SparseTestDayRRData& d, const Eigen::MatrixXd& Ka_inv,
                const Eigen::MatrixXd& Kpe_inv, const Eigen::VectorXd& w) {
    // Unknowns are ordered as fixed effects, then genetic coefficients, then PE coefficients, each
    // coefficient holding all N animals in turn. With p = 5, N = 60 and b = 2, animal 7 has its
    // second genetic coefficient at 5 + 60 + 7 = 72 and its second PE coefficient at 5 + 120 + 60
    // + 7 = 192.
    const int p = d.n_fixed, N = d.n_ids, b = d.n_coef, dim = p + 2 * N * b;
    std::vector<Eigen::Triplet<double, int>> t;
    std::map<std::pair<int, int>, double> fixed;
    for (int r = 0; r < d.n_records; ++r) {
        for (SpMatRow::InnerIterator e1(d.X, r); e1; ++e1)
            for (SpMatRow::InnerIterator e2(d.X, r); e2; ++e2)
                fixed[{e1.col(), e2.col()}] += w[r] * e1.value() * e2.value();
        const int a = d.record_id[static_cast<std::size_t>(r)];
        // The fixed block has already received this record, so skipping here drops only its animal
        // terms.
        if (a < 0 || a >= N) continue;
        for (int l = 0; l < b; ++l) {
            const int gl = p + l * N + a, el = p + N * b + l * N + a;
            // The order of the products matters: w * Phi is formed first and then multiplied on,
            // because another grouping may round differently and break the comparison of bits.
            const double v = w[r] * d.Phi(r, l);
            for (SpMatRow::InnerIterator it(d.X, r); it; ++it) {
                const double x = v * it.value();
                const int j = static_cast<int>(it.col());
                t.insert(t.end(), {{j, gl, x}, {gl, j, x}, {j, el, x}, {el, j, x}});
            }
            for (int m = 0; m < b; ++m) {
                const int gm = p + m * N + a, em = p + N * b + m * N + a;
                const double x = v * d.Phi(r, m);
                // Genetic and PE effects share the same design row, so one product goes to all
                // four blocks. The loop over m covers both triangles.
                t.insert(t.end(), {{gl, gm, x}, {el, em, x}, {gl, em, x}, {el, gm, x}});
            }
        }
    }
    // The priors are inserted for every pair (k, l), even where the inverse covariance is zero, so
    // the pattern does not depend on the parameter values.
    for (int k = 0; k < b; ++k)
        for (int l = 0; l < b; ++l) {
            for (int c = 0; c < Ainv.outerSize(); ++c)
                for (SpMat::InnerIterator it(Ainv, c); it; ++it)
                    t.emplace_back(p + k * N + static_cast<int>(it.row()), p + l * N + c, Ka_inv(k, l) * it.value());
            for (int a = 0; a < N; ++a) t.emplace_back(p + N * b + k * N + a, p + N * b + l * N + a, Kpe_inv(k, l));
        }
    for (const auto& entry : fixed) t.emplace_back(entry.first.first, entry.first.second, entry.second);
    SpMat C(dim, dim);
    C.setFromTriplets(t.begin(), t.end());
    C.makeCompressed();
    return C;
}

}  // namespace

TEST(SparseRRFiniteDifferences, RefilledPatternEqualsTheAssembledMatrixBitForBit) {
    struct Case {
        int b;
        std::vector<double> breaks;
        double shift;
    };
    for (const Case& c : std::vector<Case>{{2, {}, 0.0}, {3, {60, 200}, 0.4}, {3, {60, 200}, -1.3}, {4, {150}, 0.2}}) {
        SCOPED_TRACE("b = " + std::to_string(c.b) + ", shift " + std::to_string(c.shift));
        FDFixture f;
        load_fd_fixture(f, c.b, c.breaks);
        f.sdata.record_id[5] = -1;  // a record outside the inverse: fixed effects only
        // Built after record_id was changed, since the pattern depends on which records reach the
        // animal equations.
        const TestDayRRCPattern pattern(f.Ainv, f.sdata);
        EXPECT_TRUE(pattern.belongs_to(f.Ainv, f.sdata));
        const SparseTestDayRRData copy = f.sdata;
        // The copy holds equal data and is still refused: belonging is decided by the object, not
        // by its contents.
        EXPECT_FALSE(pattern.belongs_to(f.Ainv, copy));

        Eigen::MatrixXd Ka, Kpe, La, Lpe, Ka_inv, Kpe_inv;
        Eigen::VectorXd resid(f.sdata.n_classes), w;
        ASSERT_TRUE(unpack_rr_theta(fd_theta(c.b, f.sdata.n_classes, c.shift), c.b, Ka, Kpe, resid, &La, &Lpe));
        ASSERT_TRUE(rr_inverse_from_factor(La, Ka_inv));
        ASSERT_TRUE(rr_inverse_from_factor(Lpe, Kpe_inv));
        ASSERT_TRUE(rr_record_weights(f.sdata, resid, w));
        EXPECT_TRUE(same_bits(pattern.values_at(Ka_inv, Kpe_inv, w),
                              assemble_C_test_day_rr(f.Ainv, f.sdata, Ka_inv, Kpe_inv, w)));
        EXPECT_TRUE(same_bits(assemble_C_test_day_rr(f.Ainv, f.sdata, Ka_inv, Kpe_inv, w),
                              triplet_C(f.Ainv, f.sdata, Ka_inv, Kpe_inv, w)));
        // Zeros of Ka^-1 and Kpe^-1 stay on the pattern as explicit entries.
        const Eigen::MatrixXd unit = Eigen::MatrixXd::Identity(c.b, c.b);
        EXPECT_TRUE(same_bits(assemble_C_test_day_rr(f.Ainv, f.sdata, unit, unit, w),
                              triplet_C(f.Ainv, f.sdata, unit, unit, w)));
        // Refills do not accumulate: the same call twice, and after another point.
        pattern.values_at(2.0 * Ka_inv, Kpe_inv, 0.5 * w);
        EXPECT_TRUE(same_bits(pattern.values_at(Ka_inv, Kpe_inv, w),
                              assemble_C_test_day_rr(f.Ainv, f.sdata, Ka_inv, Kpe_inv, w)));
    }
}

TEST(SparseRRFiniteDifferences, ParallelPointsGiveThePlainCentralDifferencesOnAnyThreadCount) {
    FDFixture f;
    const int b = 3;
    load_fd_fixture(f, b, {60, 200});
    const Eigen::VectorXd theta = fd_theta(b, f.sdata.n_classes, 0.3);
    const Eigen::Index n_theta = theta.size();

    // The plain route: every point assembled and set up on one solver.
    CSolver plain;
    SparseInverseSolver Aplain;
    fd_ldlt(plain, Aplain, f.Ainv);
    // The evaluation at theta asks for the full result, as its Py is compared later. The
    // difference points pass false because only their logL is read.
    const TestDayRRSparseEval at = eval_test_day_rr_sparse(f.sdata, f.Ainv, theta, plain, true);
    ASSERT_TRUE(at.ok);
    Eigen::VectorXd score_ref(n_theta);
    for (Eigen::Index k = 0; k < n_theta; ++k) {
        // The step must equal the one used by the tested route to the last bit, since the scores
        // are compared with ==. For an entry of 0.3 it is 1e-4, and it grows with the entry only
        // above 1.
        const double h = 1e-4 * std::max(1.0, std::fabs(theta[k]));
        Eigen::VectorXd point = theta;
        point[k] = theta[k] + h;
        const TestDayRRSparseEval plus = eval_test_day_rr_sparse(f.sdata, f.Ainv, point, plain, false);
        point[k] = theta[k] - h;
        const TestDayRRSparseEval minus = eval_test_day_rr_sparse(f.sdata, f.Ainv, point, plain, false);
        ASSERT_TRUE(plus.ok && minus.ok);
        score_ref[k] = (plus.logL - minus.logL) / (2.0 * h);
    }

    struct Case {
        int threads;
        std::int64_t budget, parallel_from;
        std::size_t point_solvers;
    };
    // The thread count set in the loop outlives the test, so the earlier value is kept and put
    // back at the end.
    const int threads_before = omp_get_max_threads();
    Eigen::MatrixXd AI_first;
    const std::int64_t budget = RR_FD_POINT_BUDGET_BYTES;
    // The first two cases get one point solver per thread. A budget of 0, or a system smaller than
    // the parallel threshold, gives none, and the score must then still have the same bits.
    for (const Case& c : std::vector<Case>{{2, budget, 0, 2},
                                           {1, budget, 0, 1},
                                           {3, 0, 0, 0},
                                           {2, budget, RR_FD_PARALLEL_MIN_UNKNOWNS, 0}}) {
        SCOPED_TRACE("threads " + std::to_string(c.threads) + ", budget " + std::to_string(c.budget));
        omp_set_num_threads(c.threads);
        CSolver solver;
        SparseInverseSolver Asolver;
        fd_ldlt(solver, Asolver, f.Ainv);
        TestDayRRFDWorkspace workspace;
        workspace.point_budget_bytes = c.budget;
        workspace.parallel_from_unknowns = c.parallel_from;
        const TestDayRRSparseEval e = eval_test_day_rr_sparse(f.sdata, f.Ainv, theta, solver, true);
        ASSERT_TRUE(e.ok);
        Eigen::VectorXd score;
        Eigen::MatrixXd AI;
        TestDayRRHutchScoreDiag diag;
        // The second call meets a workspace already filled by the first and must return the same
        // score.
        for (int call = 0; call < 2; ++call) {
            ASSERT_TRUE(compute_score_ai_test_day_rr_sparse_dispatch(TRACE_FDIFF, f.sdata, f.Ainv, Asolver, theta, e,
                                                                     solver, 48, score, AI, &diag, &workspace));
            EXPECT_TRUE(score == score_ref) << (score - score_ref).transpose();
        }
        // The first case supplies the reference, so AI is compared across thread counts and
        // budgets rather than with an outside value.
        if (AI_first.size() == 0) AI_first = AI;
        EXPECT_TRUE(AI == AI_first);
        // One symbolic analysis for the run; the point solvers only refactorise.
        EXPECT_EQ(solver.cholesky.analyses_run(), 1);
        EXPECT_EQ(workspace.point_solvers.size(), c.point_solvers);
        for (const auto& point_solver : workspace.point_solvers) EXPECT_EQ(point_solver->cholesky.analyses_run(), 0);
        // The solver holds C at theta on return.
        Eigen::VectorXd Py;
        ASSERT_TRUE(apply_P_test_day_rr(f.sdata, e.resid_var, solver, f.sdata.y, Py));
        EXPECT_TRUE(Py == e.Py);
    }
    omp_set_num_threads(threads_before);
}

TEST(SparseRRFiniteDifferences, PointSolverCountFollowsPointsThreadsAndMemory) {
    struct Case {
        int points, threads;
        std::int64_t budget, factor_values, c_nonzeros;
        int expected;
    };
    // The memory of one point solver: 8 bytes per factor value and 12 per nonzero of C, here 8000
    // + 6000 = 14000.
    const std::int64_t per = 8 * 1000 + 12 * 500;
    // The count is the smallest of points, threads and whole solvers that fit the budget. A budget
    // of 3.5 solvers is 49000 bytes and gives 3; one byte short of a single solver gives 0. A
    // negative number of factor values also gives 0, as does having no points.
    for (const Case& c : std::vector<Case>{{30, 8, 100 * per, 1000, 500, 8},
                                           {30, 64, 100 * per, 1000, 500, 30},
                                           {30, 8, 3 * per + per / 2, 1000, 500, 3},
                                           {30, 8, per - 1, 1000, 500, 0},
                                           {30, 1, 100 * per, 1000, 500, 1},
                                           {30, 8, 100 * per, -1, 500, 0},
                                           {0, 8, 100 * per, 1000, 500, 0}}) {
        SCOPED_TRACE(std::to_string(c.points) + " points, " + std::to_string(c.threads) + " threads");
        EXPECT_EQ(rr_fd_point_solver_count(c.points, c.threads, c.budget, c.factor_values, c.c_nonzeros), c.expected);
    }
}

}  // namespace quennix
