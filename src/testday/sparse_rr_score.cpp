/*
 * Computes the score and the AI matrix for one step of a variance-component fit. The dispatcher at
 * the end gets the score either from differences of logL at shifted parameter points or from
 * random-probe traces, and builds the AI from the products v_k = dV_k P y in both cases. Those P
 * products need the solver at theta, so the difference route, which may move the main solver from
 * point to point, runs first and puts it back. A workspace carries C's pattern and the extra point
 * solvers between calls.
 */
#include "testday/sparse_rr_score.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <random>
#include <vector>

#include "numerics/single_threaded_blas.h"
#include "testday/rr_theta.h"

namespace quennix {

namespace {

// AI from v_k = dV_k P y: one block solve with C for every P v_k.
bool ai_products(const SparseTestDayRRData& d, const TestDayRRSparseEval& eval, const CSolver& solver,
                 const Eigen::MatrixXd& v, Eigen::MatrixXd& AI) {
    Eigen::MatrixXd Pv;
    if (!apply_P_block_test_day_rr(d, eval.resid_var, solver, v, Pv)) return false;
    AI = 0.5 * (v.transpose() * Pv);
    // Rounding and inexact solves can leave v' P v slightly asymmetric. The eval() is needed
    // because AI stands on both sides, and its transpose would otherwise be read while being
    // overwritten.
    AI = (0.5 * (AI + AI.transpose())).eval();
    // A small ridge relative to the diagonal, with an absolute floor: 500 gains 5e-6, while 0.01
    // or 0 gains 1e-8.
    for (Eigen::Index k = 0; k < AI.rows(); ++k) AI(k, k) += 1e-8 * std::max(std::fabs(AI(k, k)), 1.0);
    return AI.allFinite();
}

// The main solver holds C at eval's theta.
bool solver_at(const TestDayRRSparseEval& eval, const CSolver& solver) {
    // The recorded set-up point is in terms of Ka and Kpe, so the products are formed from the
    // factors before comparing.
    return solver.set_up_at(test_day_rr_setup_point(eval.La * eval.La.transpose(), eval.Lpe * eval.Lpe.transpose(),
                                                    eval.resid_var));
}

// Solvers of the difference points, made once per workspace and kept while the
// main solver's analysis stays theirs; false when one cannot take the analysis.
bool prepare_point_solvers(TestDayRRFDWorkspace& ws, const CSolver& solver, int count) {
    // The pool only grows; solvers made for an earlier, larger count stay. One that cannot adopt
    // the analysis is not added, and the caller then takes the serial route.
    while (static_cast<int>(ws.point_solvers.size()) < count) {
        auto point_solver = std::make_unique<CSolver>();
        point_solver->backend = MME_BACKEND_LDLT;
        if (!point_solver->cholesky.adopt_analysis(solver.cholesky)) return false;
        ws.point_solvers.push_back(std::move(point_solver));
    }
    return true;
}

// Evaluates logL at two points per parameter, on separate solvers or one after another on the main
// one, then forms the differences and makes sure the main solver is at theta again.
bool finite_difference_score(const SparseTestDayRRData& d, const SpMat& Ainv, const Eigen::VectorXd& theta,
                             const TestDayRRSparseEval& eval, CSolver& solver, TestDayRRFDWorkspace& ws,
                             Eigen::VectorXd& score) {
    const Eigen::Index n_theta = theta.size();
    const bool ldlt = solver.backend == MME_BACKEND_LDLT;
    if (ldlt && (!ws.pattern || !ws.pattern->belongs_to(Ainv, d)))
        ws.pattern = std::make_unique<TestDayRRCPattern>(Ainv, d);
    const TestDayRRCPattern* pattern = ldlt ? ws.pattern.get() : nullptr;
    // The step is relative for large entries and absolute for small ones: theta = -25 moves by
    // 2.5e-3, theta = 0.3 by 1e-4. The divisor below calls the same function, so shift and divisor
    // agree.
    const auto step_of = [&theta](Eigen::Index k) { return 1e-4 * std::max(1.0, std::fabs(theta[k])); };
    // Point 2k is theta_k + h, point 2k + 1 theta_k - h.
    const auto point_of = [&](Eigen::Index j) {
        // Point 5, for example, is parameter 2 shifted down.
        const Eigen::Index k = j / 2;
        Eigen::VectorXd point = theta;
        point[k] = j % 2 == 0 ? theta[k] + step_of(k) : theta[k] - step_of(k);
        return point;
    };
    const Eigen::Index n_points = 2 * n_theta;
    std::vector<double> logL(static_cast<std::size_t>(n_points), 0.0);
    // Bytes rather than vector<bool>, whose neighbouring elements share a word and could not be
    // written by different threads at once.
    std::vector<char> ok(static_cast<std::size_t>(n_points), 0);
    // The LDLT test comes first because ws.pattern is only sure to exist then. The main solver
    // must also stand at theta here, since this route leaves it there. Zero workers means the
    // serial route.
    const int workers =
        ldlt && solver.n >= ws.parallel_from_unknowns && solver_at(eval, solver)
            ? rr_fd_point_solver_count(static_cast<int>(n_points), openmp_team_threads(), ws.point_budget_bytes,
                                       solver.cholesky.factor_values(), ws.pattern->nonzeros())
            : 0;
    if (workers > 0 && prepare_point_solvers(ws, solver, workers)) {
        // An exception must not leave an OpenMP region, so the first one is stored and rethrown
        // after the loop.
        std::exception_ptr failure;
#pragma omp parallel for num_threads(workers) schedule(dynamic, 1)
        for (Eigen::Index j = 0; j < n_points; ++j) {
            try {
                // The thread number is below `workers`, and the pool holds at least that many
                // solvers, so no two threads share one.
                CSolver& point_solver = *ws.point_solvers[static_cast<std::size_t>(omp_get_thread_num())];
                const TestDayRRSparseEval e = eval_test_day_rr_sparse(d, Ainv, point_of(j), point_solver, false, pattern);
                ok[static_cast<std::size_t>(j)] = e.ok ? 1 : 0;
                logL[static_cast<std::size_t>(j)] = e.logL;
            } catch (...) {
#pragma omp critical(rr_fd_point_failure)
                if (!failure) failure = std::current_exception();
            }
        }
        if (failure) std::rethrow_exception(failure);
    } else {
        // Here the main solver itself is set up at every point and ends away from theta, which is
        // why the check after the differences is needed.
        for (Eigen::Index j = 0; j < n_points; ++j) {
            const TestDayRRSparseEval e = eval_test_day_rr_sparse(d, Ainv, point_of(j), solver, false, pattern);
            ok[static_cast<std::size_t>(j)] = e.ok ? 1 : 0;
            logL[static_cast<std::size_t>(j)] = e.logL;
        }
    }
    for (Eigen::Index k = 0; k < n_theta; ++k) {
        const double h = step_of(k);
        const std::size_t plus = static_cast<std::size_t>(2 * k), minus = plus + 1;
        // If one side fails, for instance because its covariance cannot be factorised, the
        // one-sided difference against logL at theta is used. Its error is of order h instead of h
        // squared.
        if (ok[plus] && ok[minus]) score[k] = (logL[plus] - logL[minus]) / (2.0 * h);
        else if (ok[plus]) score[k] = (logL[plus] - eval.logL) / h;
        else if (ok[minus]) score[k] = (eval.logL - logL[minus]) / h;
        else return false;
    }
    // C back at theta for the AI's P products, unless it never left.
    if (solver_at(eval, solver)) return true;
    // No log-determinant is asked for, as the products that follow only solve with C.
    return build_C_and_factorize_test_day_rr_factors(Ainv, d, eval.La, eval.Lpe, eval.resid_var, solver, false,
                                                     pattern);
}

// z' dV_k P z for every component k and every probe column, with one block
// solve with Ainv for all probes' genetic parts: for a covariance component
// z' dV_k Pz = sum(dK_k o T_z' G T_Pz), G = A (genetic) or I (PE).
bool probe_traces(const SparseInverseSolver& ainv_solver, const SparseTestDayRRData& d,
                  const TestDayRRSparseEval& eval, const Eigen::MatrixXd& Z, const Eigen::MatrixXd& PZ,
                  Eigen::MatrixXd& traces) {
    // Components run as q genetic, q PE, then one per residual class; the row index of `traces`
    // follows that order.
    const int b = d.n_coef, q = rr_factor_block_size(b);
    const int n_theta = rr_theta_size(b, d.n_classes);
    const Eigen::Index m = Z.cols();
    const Eigen::Index N = d.n_ids;
    // The b columns of probe j start at column j b, so all probes go through a single block solve.
    Eigen::MatrixXd Tp(N, b * m);
    std::vector<Eigen::MatrixXd> Tz(static_cast<std::size_t>(m));
    for (Eigen::Index j = 0; j < m; ++j) {
        Tz[static_cast<std::size_t>(j)] = detail::rr_records_to_ids(d, Z.col(j));
        Tp.middleCols(j * b, b) = detail::rr_records_to_ids(d, PZ.col(j));
    }
    Eigen::MatrixXd ATp;
    // Solving with Ainv multiplies by A, so ATp holds A T_Pz.
    if (!ainv_solver.solve(Tp, ATp)) return false;
    std::vector<Eigen::MatrixXd> dK(static_cast<std::size_t>(2 * q));
    for (int k = 0; k < 2 * q; ++k) dK[static_cast<std::size_t>(k)] = detail::rr_component_dK(eval, k);
    traces.resize(n_theta, m);
    for (Eigen::Index j = 0; j < m; ++j) {
        const Eigen::MatrixXd& T = Tz[static_cast<std::size_t>(j)];
        // Both b x b products are free of k, so each covariance component afterwards costs only an
        // elementwise product and a sum, with no further pass over the IDs.
        const Eigen::MatrixXd Mg = T.transpose() * ATp.middleCols(j * b, b);
        const Eigen::MatrixXd Mp = T.transpose() * Tp.middleCols(j * b, b);
        for (int k = 0; k < 2 * q; ++k)
            traces(k, j) = dK[static_cast<std::size_t>(k)].cwiseProduct(k < q ? Mg : Mp).sum();
        for (int c = 0; c < d.n_classes; ++c) traces(2 * q + c, j) = 0.0;
        for (int i = 0; i < d.n_records; ++i) {
            const int c = d.record_class[static_cast<std::size_t>(i)];
            // For class c, dV is r_c on the diagonal of that class's records, as for a variance
            // held by its logarithm. With r_c = 2, z = -1 and Pz = 0.3 a record adds -0.6. A class
            // without records keeps its 0.
            traces(2 * q + c, j) += eval.resid_var[c] * Z(i, j) * PZ(i, j);
        }
    }
    return traces.allFinite();
}

// Entries of +1 and -1 give E[z z'] = I, so the mean of z' dV_k P z estimates tr(P dV_k). Batches
// are added until the largest standard error is small against the score or the cap is reached.
bool hutchinson_score(const SparseTestDayRRData& d, const SparseInverseSolver& ainv_solver,
                      const TestDayRRSparseEval& eval, const CSolver& solver, int hutch_floor,
                      const Eigen::MatrixXd& v, Eigen::VectorXd& score, TestDayRRHutchScoreDiag& diag) {
    const RRHutchSchedule plan = rr_hutch_schedule(hutch_floor);
    const Eigen::Index n_theta = score.size();
    // The quadratic term is independent of the probes, so all Monte-Carlo error comes from the
    // trace mean.
    const Eigen::VectorXd yPdV = v.transpose() * eval.Py;
    std::mt19937_64 engine(rr_hutch_seed(d));
    Eigen::VectorXd mean = Eigen::VectorXd::Zero(n_theta), m2 = Eigen::VectorXd::Zero(n_theta);
    int done = 0;
    double se_max = std::numeric_limits<double>::quiet_NaN();
    while (true) {
        // A floor of 10 gives batches of 8 and a cap of 40: the error is first checked at 16
        // probes, then at 24, 32 and 40.
        const int target = std::min(plan.cap, done + plan.batch);
        const int count = target - done;
        Eigen::MatrixXd Z(d.n_records, count);
        // Signs come from the engine's top bit, since the standard distributions may differ
        // between libraries. Filling column by column makes probe number j the same whatever the
        // batch size.
        for (int j = 0; j < count; ++j)
            for (int i = 0; i < d.n_records; ++i) Z(i, j) = (engine() >> 63) ? 1.0 : -1.0;
        Eigen::MatrixXd PZ, traces;
        if (!apply_P_block_test_day_rr(d, eval.resid_var, solver, Z, PZ)) return false;
        if (!probe_traces(ainv_solver, d, eval, Z, PZ, traces)) return false;
        for (int j = 0; j < count; ++j) {
            const double c = done + j + 1;
            for (Eigen::Index k = 0; k < n_theta; ++k) {
                const double t = traces(k, j);
                const double new_mean = mean[k] + (t - mean[k]) / c;
                // Running mean and squared deviations (Welford). This line needs the old mean, so
                // it must precede the update: traces 2 and 4 give mean 3 and m2 = (4 - 3)(4 - 2) =
                // 2, a variance of 2 / 1.
                m2[k] += (t - new_mean) * (t - mean[k]);
                mean[k] = new_mean;
            }
        }
        done = target;
        score = 0.5 * (yPdV - mean);
        if (done >= plan.floor) {
            se_max = 0.0;
            // The factor 0.5 carries the error of the trace mean over to the score. The schedule's
            // floor is at least 5, so done - 1 is not zero.
            for (Eigen::Index k = 0; k < n_theta; ++k)
                se_max = std::max(se_max, 0.5 * std::sqrt(std::max(m2[k] / (done - 1), 0.0) / done));
            const double g = score.cwiseAbs().maxCoeff();
            // Five per cent of the largest score entry, but no less than 0.001; the two rules meet
            // at 0.02. A largest entry of 3 allows an error of 0.15.
            const double tolerance = g > 0.02 ? 0.05 * g : 0.001;
            if (se_max <= tolerance) break;
        }
        // Reaching the cap is not a failure: the score is still returned, and its error, possibly
        // above the tolerance, is reported in diag.
        if (done >= plan.cap) break;
    }
    diag.probes_used = done;
    diag.mc_score_se_max = se_max;
    return score.allFinite();
}

}  // namespace

// The order of the tests matters: an exact request becomes differences even when explicit, while
// any other explicit request overrides the size rules.
TraceMode resolve_sparse_rr_score_mode(TraceMode requested, bool explicit_mode, const SparseTestDayRRData& d,
                                       MMESolverBackend backend) {
    if (requested == TRACE_EXACT) return TRACE_FDIFF;
    if (explicit_mode) return requested;
    if (backend == MME_BACKEND_LDLT) return TRACE_FDIFF;
    if (d.n_records <= 2000) return TRACE_FDIFF;
    // The parameter count is both covariance factors plus the residual classes: b = 4 with 4
    // classes gives 20 + 4 = 24 and still takes differences, while a fifth class does not.
    if (d.n_records <= 5000 && d.n_coef * (d.n_coef + 1) + std::max(d.n_classes, 1) <= 24) return TRACE_FDIFF;
    return TRACE_HUTCH;
}

int rr_fd_point_solver_count(int points, int threads, std::int64_t budget, std::int64_t factor_values,
                             std::int64_t c_nonzeros) {
    if (points < 1 || threads < 1 || factor_values < 1) return 0;
    // A point solver holds its factor's values and a refilled C (values and row indices).
    const std::int64_t per_solver = 8 * factor_values + 12 * std::max<std::int64_t>(c_nonzeros, 0);
    // With 50 million factor values and 10 million nonzeros a solver takes 520 MB, so 2 GiB allows
    // 4. A budget below one solver's need gives 0.
    return static_cast<int>(std::min<std::int64_t>({points, threads, budget / per_solver}));
}

// Floor 100 gives cap 256 and batches of 8. Floor 300 is its own cap, so the error is evaluated
// once, after all 300 probes.
RRHutchSchedule rr_hutch_schedule(int hutch_floor) {
    if (hutch_floor <= 5) return {5, 5, 20};
    const int cap = std::min(4 * hutch_floor, 256);
    if (hutch_floor < cap) return {hutch_floor, std::min(hutch_floor, 8), cap};
    return {hutch_floor, 8, hutch_floor};
}

// Unsigned arithmetic, so large sizes wrap instead of overflowing. 1000 records, 3 coefficients
// and 2 classes give 20279777; changing values without changing sizes keeps the seed.
std::uint64_t rr_hutch_seed(const SparseTestDayRRData& d) {
    return 17ULL * static_cast<std::uint64_t>(d.n_records) + 131ULL * static_cast<std::uint64_t>(d.n_coef) +
           977ULL * static_cast<std::uint64_t>(d.n_classes) + 20260430ULL;
}

bool compute_score_ai_test_day_rr_sparse_dispatch(TraceMode mode, const SparseTestDayRRData& d, const SpMat& Ainv,
                                                  const SparseInverseSolver& ainv_solver, const Eigen::VectorXd& theta,
                                                  const TestDayRRSparseEval& eval, CSolver& solver, int hutch_floor,
                                                  Eigen::VectorXd& score, Eigen::MatrixXd& AI,
                                                  TestDayRRHutchScoreDiag* diag, TestDayRRFDWorkspace* workspace) {
    *diag = TestDayRRHutchScoreDiag{};
    const int n_theta = rr_theta_size(d.n_coef, d.n_classes);
    // The probe route takes the number of parameters from score's length, so it has to be sized
    // before that call.
    score = Eigen::VectorXd::Zero(n_theta);
    AI = Eigen::MatrixXd::Zero(n_theta, n_theta);
    if (theta.size() != n_theta || eval.Py.size() != d.n_records) return false;
    if (mode != TRACE_HUTCH) {
        // A local workspace lasts for this call only, so its pattern and point solvers are built
        // anew each time.
        TestDayRRFDWorkspace own;
        if (!finite_difference_score(d, Ainv, theta, eval, solver, workspace != nullptr ? *workspace : own, score))
            return false;
    }
    Eigen::MatrixXd v;
    // v holds one column per parameter and serves both the probe score's quadratic term and the
    // AI.
    if (!apply_dV_all_test_day_rr(ainv_solver, d, eval, eval.Py, v)) return false;
    if (mode == TRACE_HUTCH && !hutchinson_score(d, ainv_solver, eval, solver, hutch_floor, v, score, *diag))
        return false;
    return score.allFinite() && ai_products(d, eval, solver, v, AI);
}

}  // namespace quennix
