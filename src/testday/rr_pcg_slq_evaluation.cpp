/*
 * Estimates the REML logL and, on request, its score and AI matrix at one theta without forming V.
 * One block solve projects out the fixed effects, and its results also set up P for the derivative
 * and probe solves that follow. Probes are then drawn in blocks, each probe giving a log|V| sample
 * and, in full mode, one trace sample per parameter, until the score is precise enough or the
 * budget is spent. Numerical failures come back as a result that is not ok, and the solutions
 * reach the caller only on success.
 */
#include "testday/rr_pcg_slq_evaluation.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "numerics/block_pcg.h"
#include "numerics/jitter.h"
#include "numerics/lanczos.h"
#include "numerics/logdet.h"
#include "numerics/vector_moments.h"
#include "reml_multi/pcg_slq_probes.h"
#include "testday/dense_rr_evaluation.h"
#include "testday/rr_pcg_slq_operators.h"
#include "testday/rr_theta.h"

namespace quennix {

namespace {

constexpr int SMALL_PLAN_LIMIT = 19;
constexpr int SMALL_EVERY = 4;
constexpr int MAX_EVERY = 16;
constexpr int BUDGET_EXTRA = 24;
constexpr int BUDGET_FACTOR = 4;
constexpr int BUDGET_CEILING = 160;
constexpr double SLQ_AI_RIDGE = 1e-8;
constexpr double RITZ_FLOOR = 1e-12;
// The score's largest standard error may be 15% of the root mean square of the score. The floor of
// 1e-3 keeps that demand finite near the optimum, where the score itself goes to zero.
constexpr double SCORE_TARGET_SHARE = 0.15;
constexpr double SCORE_TARGET_MIN = 1e-3;
constexpr double SOLVE_BOUND_MIN = 1e-4;
constexpr double SOLVE_BOUND_FACTOR = 10.0;
// Probes run side by side, one block product per Lanczos step; the block of
// the likelihood-only mode is capped so its working blocks stay small.
constexpr int MAX_PROBE_BLOCK = 32;

std::int64_t summed_iterations(const BlockPCGInfo& info) {
    std::int64_t total = 0;
    for (int it : info.iters) total += it;
    return total;
}

// Written so that a NaN residual fails. Reaching the iteration limit is not a failure by itself as
// long as the residual is within the bound.
bool solved_within(const BlockPCGInfo& info, double bound) {
    for (double r : info.relres)
        if (!(r <= bound)) return false;
    return true;
}

}  // namespace

// `done` itself is returned when it is a test point, so a caller past it passes done + 1. With
// first 5, spacing 4 and budget 29, a start at 0 gives 8, and after 28 comes 29.
int TestDayRRProbePlan::next_test_point(int done) const {
    for (int j = std::max(done, first); j < budget; ++j)
        if (is_test_point(j)) return j;
    return budget;
}

// Five probes in full mode give spacing 4 and budget max(29, 20) = 29; forty give spacing 10 and
// budget 160. The outer maximum keeps the budget from falling below the first count: 200 first
// probes give a budget of 200.
TestDayRRProbePlan test_day_rr_probe_plan(int probes, int fixed_probes, bool need_score) {
    TestDayRRProbePlan plan;
    plan.first = std::max({RR_PCG_SLQ_MIN_PROBES, probes, fixed_probes});
    plan.every = plan.first > SMALL_PLAN_LIMIT ? std::min(MAX_EVERY, plan.first / 4) : SMALL_EVERY;
    plan.budget = need_score ? std::max(plan.first, std::min(BUDGET_CEILING, std::max(plan.first + BUDGET_EXTRA,
                                                                                        BUDGET_FACTOR * plan.first)))
                             : plan.first;
    return plan;
}

template <typename KernelMatrix>
TestDayRRPCGSLQEval eval_test_day_rr_pcg_slq(const DenseTestDayRRData& data, const KernelMatrix& K,
                                             const Eigen::VectorXd& theta, int probes, int lanczos_steps,
                                             int pcg_maxit, double pcg_tol, std::uint64_t seed, SLQProbeDist dist,
                                             bool need_score, int fixed_probes, const TestDayRRPCGSLQStarts& starts,
                                             TestDayRRPCGSLQSolutions* solutions) {
    TestDayRRPCGSLQEval result;
    const Eigen::Index n = data.n_records, p = data.n_fixed;
    const int b = data.n_coef;
    if (K.rows() != data.n_animals || K.cols() != data.n_animals)
        throw std::invalid_argument("eval_test_day_rr_pcg_slq: the kinship matrix is not " +
                                    std::to_string(data.n_animals) + " x " + std::to_string(data.n_animals));
    Eigen::MatrixXd Ka, Kpe, La, Lpe;
    Eigen::VectorXd resid(std::max(1, data.n_classes));
    if (!unpack_rr_theta(theta, b, Ka, Kpe, resid, &La, &Lpe)) return result;
    if (n < 1) return result;

    TestDayRRPCGSLQOperators<KernelMatrix> ops(data, K, Ka, Kpe, La, Lpe, resid);
    // Looser than the solver's own tolerance: at pcg_tol 1e-5 a column left at 5e-5 is still used,
    // one left at 2e-4 fails the evaluation.
    const double bound = std::max(SOLVE_BOUND_MIN, SOLVE_BOUND_FACTOR * pcg_tol);

    // GLS: V^-1 [X, e] in one block solve, e the least-squares residual of y
    // on X. P y = P e (P X = 0), and e is free of the large multiples of the
    // columns of X that y carries (a herd-test-day mean of 30 kg beside
    // deviations of 3), whose solver error would otherwise swamp P y.
    Eigen::MatrixXd B(n, p + 1), W;
    B.leftCols(p) = data.X;
    B.col(p) = p > 0 ? Eigen::VectorXd(data.y - data.X * data.X.colPivHouseholderQr().solve(data.y)) : data.y;
    const BlockPCGInfo gls_info = ops.solve_V_test_day_rr_pcg_slq(B, W, pcg_maxit, pcg_tol, starts.gls);
    if (!solved_within(gls_info, bound)) return result;
    result.gls_pcg_iterations = summed_iterations(gls_info);
    const Eigen::MatrixXd VinvX = W.leftCols(p);
    const Eigen::VectorXd Vinve = W.col(p);
    Eigen::MatrixXd A = data.X.transpose() * VinvX;
    // The columns come from iterative solves, so A is symmetric only to about their tolerance;
    // averaging restores symmetry before the factorisation. eval() keeps the transpose from
    // reading entries already overwritten.
    A = (0.5 * (A + A.transpose())).eval();
    // The ridge follows the matrix's own scale, so that the trait's units do
    // not change log|X'V^-1 X| beyond its (n - p) log s shift.
    if (p > 0) A.diagonal().array() += detail::first_rr_jitter(A.diagonal());
    const Eigen::LDLT<Eigen::MatrixXd> S(A);
    if (p > 0 && !ldlt_factor_ok(S)) return result;
    // P = V^-1 - V^-1 X S^-1 X'V^-1 needs both pieces, so this comes before the first apply_P
    // call.
    ops.set_fixed_part(VinvX, S);
    const Eigen::VectorXd Py = p > 0 ? Eigen::VectorXd(Vinve - VinvX * S.solve(data.X.transpose() * Vinve)) : Vinve;
    const double logdet_S = p > 0 ? logDet_fast(S) : 0.0;
    // Since P X = 0, e'Pe equals y'Py, without the cancellation that large means in y would bring.
    const double yPy = B.col(p).dot(Py);

    const int n_theta = ops.n_theta();
    Eigen::VectorXd q;
    Eigen::MatrixXd VinvD;
    if (need_score) {
        Eigen::MatrixXd D;
        // Column k of D is the derivative of V by parameter k times Py, and q holds the quadratic
        // forms Py' dV_k Py, the data half of the score.
        ops.fill_dV_columns(Py, D, q);
        BlockPCGInfo info;
        const Eigen::MatrixXd PD =
            ops.apply_P_test_day_rr_pcg_slq(D, pcg_maxit, pcg_tol, &info, starts.derivatives, &VinvD);
        if (!solved_within(info, bound)) return result;
        result.derivative_pcg_iterations = summed_iterations(info);
        Eigen::MatrixXd ai = 0.5 * D.transpose() * PD;
        ai = (0.5 * (ai + ai.transpose())).eval();
        // A relative ridge with an absolute floor: a diagonal of 500 gains 5e-6, and a zero one
        // becomes 1e-8.
        for (int k = 0; k < n_theta; ++k) ai(k, k) += SLQ_AI_RIDGE * std::max(std::abs(ai(k, k)), 1.0);
        result.AI = std::move(ai);
    }

    const TestDayRRProbePlan plan = test_day_rr_probe_plan(probes, fixed_probes, need_score);
    const double tau = Ka.diagonal().cwiseAbs().sum() + Kpe.diagonal().cwiseAbs().sum() + resid.cwiseAbs().sum();
    const double ritz_floor = RITZ_FLOOR * std::max(tau, 1.0);
    OnlineVectorMoments traces(need_score ? n_theta : 0);
    Eigen::VectorXd score;
    double ld_mean = 0.0, ld_M2 = 0.0;
    int done = 0;
    bool stopped = false, cap_reached = false;
    const BlockOperator Vop = ops.V_operator();

    try {
        while (!stopped) {
            // A full-mode block ends at the next test point at the latest, so no probe is solved
            // beyond a point where drawing may stop. With 40 first probes the blocks end at 32,
            // 40, 50 and so on; done + 1 makes the width at least 1.
            const int end = need_score ? std::min(plan.next_test_point(done + 1), done + MAX_PROBE_BLOCK)
                                       : std::min(plan.budget, done + MAX_PROBE_BLOCK);
            const int width = end - done;
            Eigen::MatrixXd Z(n, width);
            // Numbered by the running count, so the way the blocks are cut does not change the
            // sequence of probes.
            for (int j = 0; j < width; ++j) Z.col(j) = multi_pcg_slq_probe(n, seed, done + j, dist);
            const std::vector<SLQProbe> rules = lanczos_probe_block_operator(Vop, Z, lanczos_steps);
            Eigen::MatrixXd samples;
            BlockPCGInfo info;
            if (need_score) {
                // Each sample z'P dV_k z has mean tr(P dV_k). Unlike the solves above, these have
                // no residual bound: a column that stops early is counted below and still enters
                // the trace mean.
                const Eigen::MatrixXd PZ = ops.apply_P_test_day_rr_pcg_slq(Z, pcg_maxit, pcg_tol, &info);
                samples = ops.dV_bilinear_test_day_rr_pcg_slq(PZ, Z);
                result.probe_pcg_iterations += summed_iterations(info);
            }
            for (int j = 0; j < width && !stopped; ++j) {
                const double ld = slq_probe_log_det(rules[static_cast<std::size_t>(j)], ritz_floor);
                ++done;
                // Running mean and sum of squared deviations: samples 2 and 4 give means 2 and 3,
                // and ld_M2 0 and then 2.
                const double delta = ld - ld_mean;
                ld_mean += delta / done;
                ld_M2 += delta * (ld - ld_mean);
                if (!need_score) {
                    stopped = done == plan.budget;
                    continue;
                }
                ++result.probe_solves;
                if (!info.converged[static_cast<std::size_t>(j)]) ++result.probe_solves_unconverged;
                traces.add(samples.col(j));
                // The score is half of Py' dV_k Py minus the estimated trace, renewed after each
                // probe so that it covers all probes drawn when the loop stops.
                score = 0.5 * (q - traces.mean);
                if (!plan.is_test_point(done)) continue;
                const Eigen::VectorXd se = traces.se();
                if (se.size() == 0) {
                    stopped = true;
                    continue;
                }
                // A score of norm 6 over 9 parameters has root mean square 2, so the target is
                // 0.3. The standard errors are of the traces, hence the factor 0.5 in the
                // comparison.
                const double target =
                    std::max(SCORE_TARGET_SHARE * score.norm() / std::sqrt(static_cast<double>(n_theta)),
                             SCORE_TARGET_MIN);
                if (0.5 * se.maxCoeff() <= target) {
                    stopped = true;
                } else if (done == plan.budget) {
                    // Set only when the test at the budget itself fails; a score precise enough at
                    // the last probe does not count as capped.
                    cap_reached = true;
                    stopped = true;
                }
            }
        }
    } catch (...) {
        // A Lanczos rule that cannot be formed or an allocation fails the
        // evaluation, not the fit.
        return TestDayRRPCGSLQEval{};
    }

    const double logL = -0.5 * (logdet_S + yPy + ld_mean);
    if (!std::isfinite(logL)) return TestDayRRPCGSLQEval{};
    if (need_score && (!score.allFinite() || !result.AI.allFinite())) return TestDayRRPCGSLQEval{};
    result.logL = logL;
    result.Py = Py;
    result.probes_used = done;
    result.probe_cap_reached = cap_reached;
    // Halved because logL takes half of log|V|: samples 2 and 4 give 0.5 sqrt(2 / 1 / 2) = 0.5.
    result.mc_logL_se = done > 1 ? 0.5 * std::sqrt(std::max(ld_M2 / (done - 1), 0.0) / done) : 0.0;
    if (need_score) {
        const Eigen::VectorXd se = traces.se();
        result.mc_score_se_max = se.size() > 0 ? 0.5 * se.maxCoeff() : 0.0;
        result.score = std::move(score);
    }
    // Past every failure return, so a failed evaluation leaves the caller's earlier solutions
    // intact. In likelihood-only mode VinvD is empty, and so the derivatives member becomes empty.
    if (solutions != nullptr) {
        solutions->gls = std::move(W);
        solutions->derivatives = std::move(VinvD);
    }
    result.ok = true;
    return result;
}

// The template body lives in this source file, so a kernel type without an instantiation here
// would not link.
template TestDayRRPCGSLQEval eval_test_day_rr_pcg_slq<Eigen::MatrixXf>(const DenseTestDayRRData&,
                                                                       const Eigen::MatrixXf&, const Eigen::VectorXd&,
                                                                       int, int, int, double, std::uint64_t,
                                                                       SLQProbeDist, bool, int,
                                                                       const TestDayRRPCGSLQStarts&,
                                                                       TestDayRRPCGSLQSolutions*);
template TestDayRRPCGSLQEval eval_test_day_rr_pcg_slq<Eigen::MatrixXd>(const DenseTestDayRRData&,
                                                                       const Eigen::MatrixXd&, const Eigen::VectorXd&,
                                                                       int, int, int, double, std::uint64_t,
                                                                       SLQProbeDist, bool, int,
                                                                       const TestDayRRPCGSLQStarts&,
                                                                       TestDayRRPCGSLQSolutions*);

}  // namespace quennix
