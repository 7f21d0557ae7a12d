#include "mme/mme_uni_score.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "mme/unit_solves.h"
#include "numerics/selected_inverse.h"
#include "numerics/random_draws.h"

namespace quennix {

namespace {

constexpr int FIXED_BLOCK = 32;
constexpr int ANIMAL_BLOCK = 64;

// AI from v_0 = Z A Z' Py and v_1 = Py with C at params.
bool average_information(const DataPack1& data, const Params1& params, CSolver& C, const Eigen::VectorXd& v0,
                         const Eigen::VectorXd& v1, Eigen::MatrixXd& AI) {
    Eigen::VectorXd w0, w1;
    if (!apply_P_uni(data, params, C, v0, w0) || !apply_P_uni(data, params, C, v1, w1)) return false;
    AI.resize(2, 2);
    AI(0, 0) = 0.5 * v0.dot(w0);
    AI(0, 1) = 0.5 * v0.dot(w1);
    AI(1, 0) = 0.5 * v1.dot(w0);
    AI(1, 1) = 0.5 * v1.dot(w1);
    AI = (0.5 * (AI + AI.transpose())).eval();
    for (int k = 0; k < 2; ++k) AI(k, k) += std::max(std::abs(AI(k, k)), 1.0) * 1e-8;
    return AI.allFinite();
}

// t_0 = tr(P Z A Z') and t_1 = tr(P) from the diagonal blocks of C^-1, by
// block solves with unit columns (the PCG backend: no factor to invert).
bool exact_traces_by_unit_solves(const SpMat& Ainv, const DataPack1& data, const Params1& params, CSolver& C, double& t0,
                  double& t1) {
    const int p = data.p, N = data.N;
    if (p < 0 || N <= 0 || !(params.sa2 > 0.0) || !(params.se2 > 0.0)) return false;
    const int n = p + N;
    Eigen::MatrixXd Cbb = Eigen::MatrixXd::Zero(p, p);
    Eigen::MatrixXd X;
    for (int j0 = 0; j0 < p; j0 += FIXED_BLOCK) {
        const int b = std::min(FIXED_BLOCK, p - j0);
        if (!solve_unit_block(C, n, j0, b, X)) return false;
        Cbb.middleCols(j0, b) = X.topRows(p);
    }
    // Fixed-effect part of the column of each recorded animal, by record.
    Eigen::MatrixXd Cba = Eigen::MatrixXd::Zero(p, p > 0 ? data.nobs : 0);
    Eigen::VectorXd Cuu(N);
    double trAC = 0.0;
    for (int j0 = 0; j0 < N; j0 += ANIMAL_BLOCK) {
        const int b = std::min(ANIMAL_BLOCK, N - j0);
        if (!solve_unit_block(C, n, p + j0, b, X)) return false;
        for (int c = 0; c < b; ++c) {
            const int j = j0 + c;
            Cuu(j) = X(p + j, c);
            const std::int32_t r = data.animal_rec[static_cast<std::size_t>(j)];
            if (p > 0 && r >= 0) Cba.col(r) = X.col(c).head(p);
            for (SpMat::InnerIterator it(Ainv, j); it; ++it) trAC += it.value() * X(p + it.row(), c);
        }
    }
    double sum_q = 0.0;
    for (std::int32_t r = 0; r < data.nobs; ++r) {
        const std::int32_t a = data.rec_animal[static_cast<std::size_t>(r)];
        if (a < 0 || a >= N) continue;
        double q = Cuu(a);
        if (p > 0) q += sparse_row_dense_quad(data.X, r, Cbb) + 2.0 * sparse_row_dense_dot(data.X, r, Cba.col(r));
        sum_q += q;
    }
    const double se2 = params.se2, sa2 = params.sa2;
    t1 = data.nobs / se2 - sum_q / (se2 * se2);
    t0 = N / sa2 - trAC / (sa2 * sa2);
    return std::isfinite(t0) && std::isfinite(t1);
}

// The same traces from the selected inverse Z of the factor of C (LDLT): with
// W = [X Z], t_0 = N / sa2 - sum(Ainv o Z_uu) / sa2^2 and t_1 = nobs / se2 -
// sum(W'W o Z) / se2^2; Ainv and W'W lie on C's pattern, where Z is exact.
// One inversion at about the cost of the factorisation instead of n solves,
// and deterministic: the same bytes at any thread count.
bool exact_traces_by_selected_inverse(const SpMat& Ainv, const DataPack1& data, const Params1& params, CSolver& C,
                                      double& t0, double& t1) {
    const int p = data.p, N = data.N;
    if (p < 0 || N <= 0 || !(params.sa2 > 0.0) || !(params.se2 > 0.0)) return false;
    SelectedInverse Z;
    if (!C.ok || !C.cholesky.selected_inverse(omp_get_max_threads(), &Z) ||
        Z.size() != static_cast<std::int64_t>(p) + N)
        return false;
    double trAC = 0.0;
    for (Eigen::Index j = 0; j < Ainv.outerSize(); ++j)
        for (SpMat::InnerIterator it(Ainv, j); it; ++it) {
            double v = 0.0;
            if (!Z.entry(p + it.row(), p + j, &v)) return false;
            trAC += it.value() * v;
        }
    const double sum_q = Z.weighted_sum(assemble_C_uni(Ainv, data, 1.0, 0.0));
    const double se2 = params.se2, sa2 = params.sa2;
    t1 = data.nobs / se2 - sum_q / (se2 * se2);
    t0 = N / sa2 - trAC / (sa2 * sa2);
    return std::isfinite(t0) && std::isfinite(t1);
}

bool exact_traces(const SpMat& Ainv, const DataPack1& data, const Params1& params, CSolver& C, double& t0,
                  double& t1) {
    return C.backend == MME_BACKEND_LDLT ? exact_traces_by_selected_inverse(Ainv, data, params, C, t0, t1)
                                         : exact_traces_by_unit_solves(Ainv, data, params, C, t0, t1);
}

// Columns of one probe block at most, so that the block's work matrices (the
// right-hand sides, the solutions and under PCG five more) stay near 128 MiB
// each on large systems (16 probes at 1,000,000 animals); below that, as at
// 100,000 animals, every probe of a call is one block.
constexpr std::int64_t PROBE_BLOCK_ENTRIES = std::int64_t{1} << 24;

// The Hutchinson terms z' P dV_k z of m probes for each k in ks, the probes of
// k drawn in order from an MT19937-64 seeded with seed (k = 0) or seed + 99991
// (k = 1), as one probe at a time would draw them; the P products solved as
// blocks of probes. terms[i](probe) belongs to ks[i]. False when a solve fails.
bool hutchinson_terms(const SparseInverseSolver& Asolver, const DataPack1& data, const Params1& params, CSolver& C,
                      const std::vector<int>& ks, int m, std::uint64_t seed, std::vector<Eigen::VectorXd>& terms) {
    const Eigen::Index nobs = data.nobs;
    const std::int64_t n_eq = static_cast<std::int64_t>(data.p) + data.N;
    const int total = static_cast<int>(ks.size()) * m;
    Eigen::MatrixXd probes(nobs, total);
    for (std::size_t i = 0; i < ks.size(); ++i) {
        std::mt19937_64 gen(ks[i] == 1 ? seed + HUTCH_RESIDUAL_SEED_OFFSET : seed);
        for (int probe = 0; probe < m; ++probe) {
            auto z = probes.col(static_cast<Eigen::Index>(i) * m + probe);
            for (Eigen::Index r = 0; r < nobs; ++r) z(r) = rademacher_sign(gen());
        }
    }
    const int width = static_cast<int>(
        std::max<std::int64_t>(1, std::min<std::int64_t>(total, PROBE_BLOCK_ENTRIES / std::max<std::int64_t>(n_eq, 1))));
    terms.assign(ks.size(), Eigen::VectorXd(m));
    Eigen::MatrixXd Pz, dVz;
    for (int c0 = 0; c0 < total; c0 += width) {
        const int b = std::min(width, total - c0);
        if (!apply_P_uni_block(data, params, C, probes.middleCols(c0, b), Pz)) return false;
        for (int c = c0; c < c0 + b; ++c) {
            const int i = c / m;
            if (ks[static_cast<std::size_t>(i)] == 1) terms[static_cast<std::size_t>(i)](c % m) = Pz.col(c - c0).dot(probes.col(c));
        }
        // dV_0 z for the genetic probes of this block, as one block solve with Ainv.
        int g0 = c0, g1 = c0;
        for (int c = c0; c < c0 + b; ++c)
            if (ks[static_cast<std::size_t>(c / m)] == 0) {
                if (g1 == g0) g0 = c;
                g1 = c + 1;
            }
        if (g1 > g0) {
            if (!apply_dV_uni_block(Asolver, data, probes.middleCols(g0, g1 - g0), 0, dVz)) return false;
            for (int c = g0; c < g1; ++c)
                terms[static_cast<std::size_t>(c / m)](c % m) = Pz.col(c - c0).dot(dVz.col(c - g0));
        }
    }
    return true;
}

// Mean of the terms, and with mc_se the sample SD over sqrt(m).
double hutchinson_mean(const Eigen::VectorXd& terms, double* mc_se) {
    const Eigen::Index m = terms.size();
    const double mean = terms.mean();
    if (mc_se != nullptr)
        *mc_se = m > 1 ? std::sqrt((terms.array() - mean).square().sum() / (m - 1) / m)
                       : std::numeric_limits<double>::quiet_NaN();
    return mean;
}

// Central differences of logL. Under PCG log|C| is an SLQ estimate: its
// differences are smooth (every set-up draws the same probes) but carry the
// estimate's Monte-Carlo error, which moves the optimum (7-14 % in sa2 with
// 12 probes on simulated pedigrees). So under PCG only the other terms are differenced, and log|C|
// enters by its slope from tr(P) (logdet_C_slope_uni). mc_se gets that
// slope's Monte-Carlo SE (0 when log|C| is differenced).
bool finite_difference_score(const SpMat& Ainv, const SparseInverseSolver& Asolver, const DataPack1& data,
                             const Params1& params, CSolver& C, int nprobe, std::uint64_t hutch_seed,
                             Eigen::VectorXd& score, Eigen::Vector2d& mc_se) {
    const bool slq = C.backend == MME_BACKEND_PCG;
    const double v = std::max(data.var_y, 1e-12);
    const double floor_a = v * 1e-6 * 0.1, floor_e = v * 1e-6;
    const double theta[2] = {params.sa2, params.se2};
    for (int k = 0; k < 2; ++k) {
        const double h = std::abs(theta[k]) > 1.0 ? 1e-4 * std::abs(theta[k]) : 1e-4;
        Params1 plus = params, minus = params;
        (k == 0 ? plus.sa2 : plus.se2) += h;
        (k == 0 ? minus.sa2 : minus.se2) -= h;
        for (Params1* q : {&plus, &minus}) {
            q->sa2 = std::max(q->sa2, floor_a);
            q->se2 = std::max(q->se2, floor_e);
            q->ok = true;
        }
        const EvalRes1 up = eval_reml_uni(Ainv, data, plus, C, false);
        if (!up.ok) return false;
        const EvalRes1 down = eval_reml_uni(Ainv, data, minus, C, false);
        if (!down.ok) return false;
        // A floor can move a trial point: divide by the spacing actually used.
        const double spacing = k == 0 ? plus.sa2 - minus.sa2 : plus.se2 - minus.se2;
        if (!(spacing > 0.0)) return false;
        score(k) = slq ? (logL_without_logdet_C(up) - logL_without_logdet_C(down)) / spacing
                       : (up.logL - down.logL) / spacing;
    }
    // Last, so that C is left set up at params for the AI.
    mc_se.setZero();
    if (!eval_reml_uni(Ainv, data, params, C, false).ok) return false;
    if (!slq) return true;
    double trP_se = 0.0;
    Eigen::Vector2d slope;
    if (!logdet_C_slope_uni(Asolver, data, params, C, logdet_slope_probes(nprobe), hutch_seed, slope, &trP_se))
        return false;
    score -= 0.5 * slope;
    // t's SE is se2^2 SE(tr P).
    mc_se = Eigen::Vector2d(0.5 * params.se2 / params.sa2 * trP_se, 0.5 * trP_se);
    return true;
}

}  // namespace

double logL_without_logdet_C(const EvalRes1& e) { return -0.5 * (e.logdet_R + e.yPy + e.logdet_G); }

// One trace instead of the Hutchinson score's two: twice the probes for the same solves.
int logdet_slope_probes(int nprobe) { return 2 * std::max(nprobe, 5); }

bool logdet_C_slope_uni(const SparseInverseSolver& Asolver, const DataPack1& data, const Params1& params,
                        CSolver& C, int m, std::uint64_t seed, Eigen::Vector2d& slope, double* trP_se) {
    const double trP = trace_P_dV_hutch_uni(Asolver, data, params, C, 1, m, seed, trP_se);
    if (!std::isfinite(trP)) return false;
    const double sa2 = params.sa2, se2 = params.se2;
    const double t = se2 * data.nobs - se2 * se2 * trP;
    const double n_eq = static_cast<double>(data.p) + data.N;
    slope = Eigen::Vector2d((t / se2 - n_eq) / sa2, -t / (se2 * se2));
    return slope.allFinite();
}

double trace_P_dV_hutch_uni(const SparseInverseSolver& Asolver, const DataPack1& data, const Params1& params,
                            CSolver& C, int k, int m, std::uint64_t seed, double* mc_se) {
    std::vector<Eigen::VectorXd> terms;
    if (m < 1 || !hutchinson_terms(Asolver, data, params, C, {k == 1 ? 1 : 0}, m, seed, terms))
        return std::numeric_limits<double>::quiet_NaN();
    return hutchinson_mean(terms[0], mc_se);
}

bool compute_score_AI_uni_dispatch(TraceMode mode, const SpMat& Ainv, const SparseInverseSolver& Asolver,
                                   const DataPack1& data, const Params1& params, CSolver& C,
                                   const Eigen::VectorXd& Py, int nprobe, Eigen::VectorXd& score,
                                   Eigen::MatrixXd& AI, std::uint64_t hutch_seed, Eigen::VectorXd* score_mc_se) {
    score = Eigen::VectorXd::Zero(2);
    Eigen::Vector2d mc_se = Eigen::Vector2d::Zero();
    AI = Eigen::MatrixXd::Zero(2, 2);
    if (Py.size() != data.nobs) return false;

    if (mode == TRACE_FDIFF) {
        if (!finite_difference_score(Ainv, Asolver, data, params, C, nprobe, hutch_seed, score, mc_se)) return false;
    } else {
        if (!C.set_up_at(params1_point(params)) && !build_C_and_factorize_uni(Ainv, data, params, C, false))
            return false;
    }

    Eigen::VectorXd v0, v1;
    if (!apply_dV_uni(Asolver, data, Py, 0, v0) || !apply_dV_uni(Asolver, data, Py, 1, v1)) return false;

    if (mode != TRACE_FDIFF) {
        double t0 = 0.0, t1 = 0.0;
        if (mode == TRACE_EXACT) {
            if (!exact_traces(Ainv, data, params, C, t0, t1)) return false;
        } else {
            // The probes of both traces in one block: one pass over the factor
            // (LDLT) or one block PCG (PCG) for all of them.
            const int m = std::max(nprobe, 5);
            std::vector<Eigen::VectorXd> terms;
            // A failed probe solve fails the call, so the caller's retry runs.
            if (!hutchinson_terms(Asolver, data, params, C, {0, 1}, m, hutch_seed, terms)) return false;
            double se0 = 0.0, se1 = 0.0;
            t0 = hutchinson_mean(terms[0], &se0);
            t1 = hutchinson_mean(terms[1], &se1);
            if (!std::isfinite(t0) || !std::isfinite(t1)) return false;
            mc_se = Eigen::Vector2d(0.5 * se0, 0.5 * se1);
        }
        score(0) = -0.5 * (t0 - Py.dot(v0));
        score(1) = -0.5 * (t1 - Py.dot(v1));
    }
    if (!score.allFinite()) return false;
    if (score_mc_se != nullptr) *score_mc_se = mc_se;
    return average_information(data, params, C, v0, v1, AI);
}

}  // namespace quennix
