// Score, average information and BLUP of the sparse correlated direct and
// maternal genetic model (maternal_genetic_mme_model.h).
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "mme/mme_repeat_model.h"
#include "numerics/random_draws.h"
#include "numerics/work_blocks.h"
#include "reml_maternal/maternal_genetic_mme_model.h"

namespace quennix {

namespace {

constexpr std::uint64_t MG_SEED_STEP = 99991ULL;
// Probe columns solved together at most (the block's work matrices stay near 256 MiB).
constexpr std::int64_t MG_PROBE_BLOCK_ENTRIES = std::int64_t{1} << 25;

bool mg_in_range(std::int32_t i, std::int32_t N) { return i >= 0 && i < N; }

// T = Z' V over the records with a valid position (one column per column of V).
Eigen::MatrixXd mg_gather(const std::vector<std::int32_t>& pos, std::int32_t N, const Eigen::MatrixXd& V) {
    Eigen::MatrixXd T;
    resize_work_block(T, N, V.cols());
    T.setZero();
    for (Eigen::Index r = 0; r < V.rows(); ++r)
        if (mg_in_range(pos[static_cast<std::size_t>(r)], N)) T.row(pos[static_cast<std::size_t>(r)]) += V.row(r);
    return T;
}

// out(r, .) += S(pos_r, .) for the records with a valid position.
void mg_scatter_add(const std::vector<std::int32_t>& pos, std::int32_t N, const Eigen::MatrixXd& S,
                    Eigen::MatrixXd& out) {
    for (Eigen::Index r = 0; r < out.rows(); ++r)
        if (mg_in_range(pos[static_cast<std::size_t>(r)], N)) out.row(r) += S.row(pos[static_cast<std::size_t>(r)]);
}

// dV_k V for a block of columns; the cross term's two A products as one block solve.
bool mg_dV_block(const SparseInverseSolver& ainv_solver, const DataPackRepeat1& pack, const Eigen::MatrixXd& V, int k,
                 Eigen::MatrixXd& out) {
    const std::int32_t N = pack.N;
    const auto cols = V.cols();
    resize_work_block(out, V.rows(), cols);
    out.setZero();
    if (k == 3) {
        out = V;
        return true;
    }
    if (k == 0 || k == 1) {
        const std::vector<std::int32_t>& pos = k == 0 ? pack.rec_animal : pack.rec_level;
        Eigen::MatrixXd S;
        if (!ainv_solver.solve(mg_gather(pos, N, V), S)) return false;
        mg_scatter_add(pos, N, S, out);
        return true;
    }
    if (k != 2) return false;
    Eigen::MatrixXd T(N, 2 * cols), S;
    T.leftCols(cols) = mg_gather(pack.rec_animal, N, V);
    T.rightCols(cols) = mg_gather(pack.rec_level, N, V);
    if (!ainv_solver.solve(T, S)) return false;
    // Zd A Zm' v + Zm A Zd' v.
    mg_scatter_add(pack.rec_animal, N, S.rightCols(cols), out);
    mg_scatter_add(pack.rec_level, N, S.leftCols(cols), out);
    return true;
}

// dV_k v for k = 0..3 as the four columns of D, the three genetic ones from
// one two-column solve S = A [Zd'v, Zm'v]: Zd S_d, Zm S_m and Zd S_m + Zm S_d.
bool mg_dV_all(const SparseInverseSolver& ainv_solver, const DataPackRepeat1& pack, const Eigen::VectorXd& v,
               Eigen::MatrixXd& D) {
    const std::int32_t N = pack.N;
    Eigen::MatrixXd T(N, 2), S;
    T.col(0) = mg_gather(pack.rec_animal, N, v);
    T.col(1) = mg_gather(pack.rec_level, N, v);
    if (!ainv_solver.solve(T, S)) return false;
    const Eigen::MatrixXd direct = S.leftCols(1), maternal = S.rightCols(1);
    Eigen::MatrixXd d0 = Eigen::MatrixXd::Zero(v.size(), 1), d1 = d0, d2 = d0;
    mg_scatter_add(pack.rec_animal, N, direct, d0);
    mg_scatter_add(pack.rec_level, N, maternal, d1);
    mg_scatter_add(pack.rec_animal, N, maternal, d2);
    mg_scatter_add(pack.rec_level, N, direct, d2);
    D.resize(v.size(), 4);
    D << d0, d1, d2, v;
    return true;
}

// P V for a block of columns with C as set up.
bool mg_P_block(const DataPackRepeat1& pack, double se2, CSolver& solver, const Eigen::MatrixXd& V,
                Eigen::MatrixXd& out) {
    Eigen::MatrixXd R, S;
    resize_work_block(R, V.rows(), V.cols());
    R = V / se2;
    if (!solver.solve(Wt_times_block_repeat_uni(pack, R), S)) return false;
    resize_work_block(out, V.rows(), V.cols());
    out.noalias() = R - W_times_block_repeat_uni(pack, S) / se2;
    return true;
}

// The Hutchinson traces of the parameters ks, every probe of every parameter
// solved in blocks (columns i m .. i m + m - 1 are parameter ks[i]'s probes,
// drawn in order from its own generator, as one probe at a time would draw them).
bool mg_hutchinson_traces(const SparseInverseSolver& ainv_solver, const DataPackRepeat1& pack,
                          const MaternalGeneticCovarianceParams& params, CSolver& solver, const std::vector<int>& ks,
                          int m, std::vector<double>& traces) {
    const Eigen::Index nobs = pack.nobs;
    if (m <= 0 || !solver.set_up_at({params.sa2, params.sm2, params.sam, params.se2})) return false;
    const std::int64_t dim = static_cast<std::int64_t>(pack.p) + 2 * static_cast<std::int64_t>(pack.N);
    const int total = static_cast<int>(ks.size()) * m;
    Eigen::MatrixXd Z(nobs, total);
    for (std::size_t i = 0; i < ks.size(); ++i) {
        std::mt19937_64 gen(HUTCH_MATERNAL_GENETIC_SEED + MG_SEED_STEP * static_cast<std::uint64_t>(ks[i]));
        for (int probe = 0; probe < m; ++probe)
            for (Eigen::Index r = 0; r < nobs; ++r)
                Z(r, static_cast<Eigen::Index>(i) * m + probe) = rademacher_sign(gen());
    }
    const int width = static_cast<int>(std::max<std::int64_t>(
        1, std::min<std::int64_t>(total, MG_PROBE_BLOCK_ENTRIES / std::max<std::int64_t>(dim, 1))));
    traces.assign(ks.size(), 0.0);
    for (int c0 = 0; c0 < total; c0 += width) {
        const int b = std::min(width, total - c0);
        Eigen::MatrixXd PZ;
        if (!mg_P_block(pack, params.se2, solver, Z.middleCols(c0, b), PZ)) return false;
        for (std::size_t i = 0; i < ks.size(); ++i) {
            const int lo = std::max(c0, static_cast<int>(i) * m), hi = std::min(c0 + b, static_cast<int>(i + 1) * m);
            if (lo >= hi) continue;
            Eigen::MatrixXd D;
            if (!mg_dV_block(ainv_solver, pack, Z.middleCols(lo, hi - lo), ks[i], D)) return false;
            traces[i] += (PZ.middleCols(lo - c0, hi - lo).array() * D.array()).sum();
        }
    }
    for (double& t : traces) t /= m;
    return true;
}

double& mg_coordinate(MaternalGeneticCovarianceParams& p, int k) {
    return k == 0 ? p.sa2 : k == 1 ? p.sm2 : k == 2 ? p.sam : p.se2;
}

// Central differences of logL over points projected onto the feasible set. The
// quotient divides by the distance actually evaluated; a side whose projection
// moved another coordinate is replaced by the base point (one-sided difference).
bool mg_fdiff_score(const SpMat& Ainv, const DataPackRepeat1& pack, const MaternalGeneticCovarianceParams& params,
                    CSolver& solver, double rel_floor, Eigen::VectorXd& score) {
    const EvalResMaternalGeneticCorr base = eval_reml_maternal_genetic_corr(Ainv, pack, params, solver, false);
    if (!base.ok) return false;
    MaternalGeneticCovarianceParams theta = params;
    for (int k = 0; k < 4; ++k) {
        const double x = mg_coordinate(theta, k);
        const double h = (k == 2 ? 5e-5 : 1e-4) * std::max(1.0, std::abs(x));
        const auto side = [&](double target) {
            MaternalGeneticCovarianceParams q = params;
            mg_coordinate(q, k) = target;
            q = enforce_pd_params_maternal_genetic_covariance(q, rel_floor, pack.var_y);
            bool others_kept = true;
            for (int j = 0; j < 4; ++j)
                if (j != k && mg_coordinate(q, j) != mg_coordinate(theta, j)) others_kept = false;
            return std::make_pair(q, others_kept);
        };
        auto [plus, plus_clean] = side(x + h);
        auto [minus, minus_clean] = side(x - h);
        if (plus_clean != minus_clean) (plus_clean ? minus : plus) = params;
        double L_hi = base.logL, L_lo = base.logL;
        if (plus.sa2 != params.sa2 || plus.sm2 != params.sm2 || plus.sam != params.sam || plus.se2 != params.se2) {
            const EvalResMaternalGeneticCorr e = eval_reml_maternal_genetic_corr(Ainv, pack, plus, solver, false);
            if (!e.ok) return false;
            L_hi = e.logL;
        }
        if (minus.sa2 != params.sa2 || minus.sm2 != params.sm2 || minus.sam != params.sam ||
            minus.se2 != params.se2) {
            const EvalResMaternalGeneticCorr e = eval_reml_maternal_genetic_corr(Ainv, pack, minus, solver, false);
            if (!e.ok) return false;
            L_lo = e.logL;
        }
        const double dist = mg_coordinate(plus, k) - mg_coordinate(minus, k);
        if (!(dist > 0.0)) return false;
        score(k) = (L_hi - L_lo) / dist;
    }
    // The AI needs P at params.
    return build_C_and_factorize_maternal_genetic_corr(Ainv, pack, params, solver, false);
}

}  // namespace

bool apply_dV_maternal_genetic_corr(const SparseInverseSolver& ainv_solver, const DataPackRepeat1& pack,
                                    const Eigen::VectorXd& v, int k, Eigen::VectorXd& out) {
    Eigen::MatrixXd D;
    if (k < 0 || k > 3 || v.size() != pack.nobs || !mg_dV_block(ainv_solver, pack, v, k, D)) return false;
    out = D.col(0);
    return true;
}

double trace_P_dV_hutch_maternal_genetic_corr(const SparseInverseSolver& ainv_solver, const DataPackRepeat1& pack,
                                              const MaternalGeneticCovarianceParams& params, CSolver& solver, int k,
                                              int probes) {
    std::vector<double> t;
    if (k < 0 || k > 3 || !mg_hutchinson_traces(ainv_solver, pack, params, solver, {k}, probes, t))
        return std::numeric_limits<double>::quiet_NaN();
    return t[0];
}

bool compute_score_AI_maternal_genetic_corr_dispatch(TraceMode mode, const SpMat& Ainv,
                                                     const SparseInverseSolver& ainv_solver,
                                                     const DataPackRepeat1& pack,
                                                     const MaternalGeneticCovarianceParams& params, CSolver& solver,
                                                     const Eigen::VectorXd& Py, int probes, double rel_floor,
                                                     Eigen::VectorXd& score, Eigen::MatrixXd& AI) {
    score = Eigen::VectorXd::Zero(4);
    AI = Eigen::MatrixXd::Zero(4, 4);
    if (Py.size() != pack.nobs || !(maternal_genetic_corr_det(params) > 0.0) || !(params.se2 > 0.0)) return false;
    std::vector<double> traces;
    if (mode == TRACE_HUTCH) {
        if (!mg_hutchinson_traces(ainv_solver, pack, params, solver, {0, 1, 2, 3}, std::max(5, probes), traces))
            return false;
        for (double t : traces)
            if (!std::isfinite(t)) return false;
    } else if (!mg_fdiff_score(Ainv, pack, params, solver, rel_floor, score)) {
        return false;
    }
    // dV_k P y for the four parameters, then their projections as one block.
    Eigen::MatrixXd U, PU;
    if (!mg_dV_all(ainv_solver, pack, Py, U)) return false;
    if (!traces.empty())
        for (int k = 0; k < 4; ++k) score(k) = -0.5 * (traces[static_cast<std::size_t>(k)] - Py.dot(U.col(k)));
    if (!solver.set_up_at({params.sa2, params.sm2, params.sam, params.se2}) ||
        !mg_P_block(pack, params.se2, solver, U, PU))
        return false;
    AI = 0.5 * U.transpose() * PU;
    maternal_genetic_ai_ridge(AI);
    return score.allFinite() && AI.allFinite();
}

}  // namespace quennix
