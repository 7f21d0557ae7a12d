// Score, average information, standard errors and BLUP of the two-trait model
// (mme_bivar_model.h).
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <unordered_map>

#include "mme/detail/bivar_weights.h"
#include "mme/mme_bivar_model.h"
#include "mme/unit_solves.h"
#include "numerics/random_draws.h"
#include "numerics/selected_inverse.h"

namespace quennix {

namespace {

using detail::BivarAnimalWeights;

constexpr std::uint64_t BIVAR_SEED_STEP = 99991ULL;
constexpr int BIVAR_UNIT_BLOCK = 64;
// Probe columns solved together at most (the block's work matrices stay near 256 MiB).
constexpr std::int64_t BIVAR_PROBE_BLOCK_ENTRIES = std::int64_t{1} << 25;

// The derivative of G0 or R0 by its parameter (variance: one corner; covariance: both off-diagonals).
Eigen::Matrix2d bivar_dmat(int which) {
    // Genetic parameters pass k and residual ones k - 3, so both groups share the order first
    // variance, second variance, covariance. An index other than 0 or 1 lands on the covariance.
    Eigen::Matrix2d D = Eigen::Matrix2d::Zero();
    if (which == 0) D(0, 0) = 1.0;
    else if (which == 1) D(1, 1) = 1.0;
    else D(0, 1) = D(1, 0) = 1.0;
    return D;
}

// out = R^-1 M, column by column, with the per-animal patterns.
Eigen::MatrixXd bivar_Rinv_block(const DataPack2& pack, const RInvCache& cache, const Eigen::MatrixXd& M) {
    Eigen::MatrixXd out = Eigen::MatrixXd::Zero(M.rows(), M.cols());
    // Must follow the same three cases as apply_Rinv_and_logdetR, only on whole rows, or
    // bivar_P_block and apply_P_bi would apply different projections. Rows not reached through
    // used_animals stay zero.
    for (const std::int32_t a : pack.used_animals) {
        const std::int32_t i1 = pack.animal_rec1[static_cast<std::size_t>(a)];
        const std::int32_t i2 = pack.animal_rec2[static_cast<std::size_t>(a)];
        if (i1 >= 0 && i2 >= 0) {
            out.row(i1) = cache.Rinv(0, 0) * M.row(i1) + cache.Rinv(0, 1) * M.row(i2);
            out.row(i2) = cache.Rinv(1, 0) * M.row(i1) + cache.Rinv(1, 1) * M.row(i2);
        } else if (i1 >= 0) {
            out.row(i1) = M.row(i1) / cache.se1;
        } else if (i2 >= 0) {
            out.row(i2) = M.row(i2) / cache.se2;
        }
    }
    return out;
}

// out = P M for a block of stacked vectors, C set up at the parameters.
bool bivar_P_block(const DataPack2& pack, const Params2& params, CSolver& solver, const Eigen::MatrixXd& M,
                   Eigen::MatrixXd& out) {
    const RInvCache cache = make_Rinv_cache(params.se1, params.se2, params.se12);
    if (!cache.ok || !solver.set_up_at(params2_point(params))) return false;
    const std::int64_t p = pack.p, N = pack.N;
    const Eigen::MatrixXd R = bivar_Rinv_block(pack, cache, M);
    Eigen::MatrixXd rhs = Eigen::MatrixXd::Zero(p + 2 * N, M.cols());
    rhs.topRows(p) = pack.X.transpose() * R;
    for (std::int32_t r = 0; r < pack.nobs; ++r)
        rhs.row(p + pack.rec_trait[static_cast<std::size_t>(r)] * N + pack.rec_animal[static_cast<std::size_t>(r)]) +=
            R.row(r);
    Eigen::MatrixXd S;
    if (!solver.solve(rhs, S)) return false;
    Eigen::MatrixXd F = pack.X * S.topRows(p);
    for (std::int32_t r = 0; r < pack.nobs; ++r)
        F.row(r) += S.row(p + pack.rec_trait[static_cast<std::size_t>(r)] * N +
                          pack.rec_animal[static_cast<std::size_t>(r)]);
    out = R - bivar_Rinv_block(pack, cache, F);
    return out.allFinite();
}

// The traits of a block gathered per animal, U_t(a) = M at a's trait-t record
// (0 without one), and A U_t for the traits asked for, in one block solve.
bool bivar_gathered_A_products(const SparseInverseSolver& Asolver, const DataPack2& pack, const Eigen::MatrixXd& M,
                               const bool need[2], Eigen::MatrixXd AU[2]) {
    const std::int32_t N = pack.N;
    const Eigen::Index b = M.cols();
    // The requested traits are packed side by side in U. With both, trait 1 takes columns 0 to b -
    // 1 and trait 2 columns b to 2b - 1; with trait 2 alone, first is 1 and it moves to columns 0
    // to b - 1. With neither, as for residual parameters, no solve is made.
    const int first = need[0] ? 0 : 1, count = (need[0] ? 1 : 0) + (need[1] ? 1 : 0);
    if (count == 0) return true;
    Eigen::MatrixXd U = Eigen::MatrixXd::Zero(N, count * b);
    for (std::int32_t r = 0; r < pack.nobs; ++r) {
        const int t = pack.rec_trait[static_cast<std::size_t>(r)];
        if (!need[t]) continue;
        // An assignment, not a sum: this relies on an animal having at most one record per trait,
        // as animal_rec1 and animal_rec2 also do.
        U.block(pack.rec_animal[static_cast<std::size_t>(r)], (t - first) * b, 1, b) = M.row(r);
    }
    // Each column's solve is the one it would have alone.
    Eigen::MatrixXd S;
    if (!Asolver.solve(U, S)) return false;
    for (int t = 0; t < 2; ++t)
        if (need[t]) AU[t] = S.middleCols((t - first) * b, b);
    return true;
}

// out = dV_k M from the gathered products AU (those k needs).
void bivar_dV_from_products(const DataPack2& pack, const Eigen::MatrixXd& M, int k, const Eigen::MatrixXd AU[2],
                            Eigen::MatrixXd& out) {
    out = Eigen::MatrixXd::Zero(M.rows(), M.cols());
    if (k >= 3) {
        for (const std::int32_t a : pack.used_animals) {
            const std::int32_t i1 = pack.animal_rec1[static_cast<std::size_t>(a)];
            const std::int32_t i2 = pack.animal_rec2[static_cast<std::size_t>(a)];
            if (k == 3 && i1 >= 0) out.row(i1) = M.row(i1);
            if (k == 4 && i2 >= 0) out.row(i2) = M.row(i2);
            // The covariance se12 links only two records of the same animal, so an animal with a
            // single trait keeps a zero row here; with both, the derivative swaps the two records'
            // rows.
            if (k == 5 && i1 >= 0 && i2 >= 0) {
                out.row(i1) = M.row(i2);
                out.row(i2) = M.row(i1);
            }
        }
        return;
    }
    // Which gathered trait lands on which trait's records: sa1 1 -> 1, sa2 2 -> 2, sa12 2 -> 1 and 1 -> 2.
    for (std::int32_t r = 0; r < pack.nobs; ++r) {
        // A record reads the row of its own animal. For k = 2 a trait-1 record of animal a takes
        // row a of A U_2, so relatives' trait-2 values reach it even when a has no trait-2 record.
        const int t = pack.rec_trait[static_cast<std::size_t>(r)];
        const std::int32_t a = pack.rec_animal[static_cast<std::size_t>(r)];
        if (k == 0 && t == 0) out.row(r) = AU[0].row(a);
        if (k == 1 && t == 1) out.row(r) = AU[1].row(a);
        if (k == 2) out.row(r) = AU[1 - t].row(a);
    }
}

// out = dV_k M for a block; the A products of k = 0..2 as block solves with Ainv.
bool bivar_dV_block(const SparseInverseSolver& Asolver, const DataPack2& pack, const Eigen::MatrixXd& M, int k,
                    Eigen::MatrixXd& out) {
    if (k < 0 || k > 5) return false;
    Eigen::MatrixXd AU[2];
    // k = 0 needs trait 1 only, k = 1 trait 2 only, k = 2 both and k = 3 to 5 neither, so the
    // genetic variances solve for half the columns of sa12 and the residual parameters for none.
    const bool need[2] = {k < 3 && k != 1, k < 3 && k != 0};
    if (!bivar_gathered_A_products(Asolver, pack, M, need, AU)) return false;
    bivar_dV_from_products(pack, M, k, AU, out);
    return out.allFinite();
}

// The AI 0.5 w_k' P w_l with w_k = dV_k Py, the w_k kept for the score; the
// A products of both traits' Py in one solve serve the three genetic k.
bool bivar_ai_products(const SparseInverseSolver& Asolver, const DataPack2& pack, const Params2& params,
                       CSolver& solver, const Eigen::VectorXd& Py, bool ridge, Eigen::MatrixXd& w,
                       Eigen::MatrixXd& AI) {
    w.resize(pack.nobs, 6);
    const Eigen::MatrixXd M = Py;
    Eigen::MatrixXd AU[2], one;
    const bool both[2] = {true, true};
    if (!bivar_gathered_A_products(Asolver, pack, M, both, AU)) return false;
    for (int k = 0; k < 6; ++k) {
        bivar_dV_from_products(pack, M, k, AU, one);
        w.col(k) = one.col(0);
    }
    if (!w.allFinite()) return false;
    Eigen::MatrixXd Pw;
    if (!bivar_P_block(pack, params, solver, w, Pw)) return false;
    AI = 0.5 * w.transpose() * Pw;
    // Inexact solves can leave w_k'P w_l and w_l'P w_k slightly different, so the average restores
    // symmetry. The eval matters: without the temporary, Eigen would overwrite AI while still
    // reading its transpose.
    AI = (0.5 * (AI + AI.transpose())).eval();
    // Relative for diagonals above 1 in size and absolute below: 250 gains 2.5e-6, 0.2 gains 1e-8.
    // The exact and finite-difference routes ask for this ridge, the Hutchinson route does not.
    if (ridge)
        for (int k = 0; k < 6; ++k) AI(k, k) += 1e-8 * std::max(std::abs(AI(k, k)), 1.0);
    return AI.allFinite();
}

// score_k = -0.5 (tr(P dV_k) - Py' dV_k Py).
bool bivar_score_from_traces(const Eigen::VectorXd& Py, const Eigen::MatrixXd& w, const Eigen::VectorXd& traces,
                             Eigen::VectorXd& score) {
    // Column k of w is dV_k Py, so the dot product is the quadratic form. With trace 10 and
    // quadratic form 12 the score is -0.5 * (10 - 12) = 1, a likelihood that rises with the
    // parameter.
    for (int k = 0; k < 6; ++k) score(k) = -0.5 * (traces(k) - Py.dot(w.col(k)));
    return score.allFinite();
}

// The residual weight matrices of parameter k (3..5) for the exact traces:
// B_a = R_a^-1 D R_a^-1 on the animal's own records, and tr(R_a^-1 D).
BivarAnimalWeights bivar_residual_trace_weights(const RInvCache& cache, int k, bool has1, bool has2,
                                                double& trace_RD) {
    BivarAnimalWeights w;
    trace_RD = 0.0;
    // A lone record contributes to its own variance only; for the covariance or the other trait's
    // variance the weights stay as constructed and trace_RD is 0. With se1 = 2 and k = 3, a lone
    // trait-1 record gets weight 0.25 and trace 0.5.
    if (has1 && has2) {
        const Eigen::Matrix2d D = bivar_dmat(k - 3);
        w.W = cache.Rinv * D * cache.Rinv;
        trace_RD = (cache.Rinv * D).trace();
    } else if (has1 && k == 3) {
        w.W(0, 0) = 1.0 / (cache.se1 * cache.se1);
        trace_RD = 1.0 / cache.se1;
    } else if (has2 && k == 4) {
        w.W(1, 1) = 1.0 / (cache.se2 * cache.se2);
        trace_RD = 1.0 / cache.se2;
    }
    return w;
}

// tr(P dV_k) = tr(Gi D) N - tr(C^-1 (M (x) Ainv)) for the genetic k (M = Gi D Gi)
// and sum_a tr(R_a^-1 D) - tr(C^-1 sum_a W_a' B_a W_a) for the residual ones,
// each tr(C^-1 M) a weighted sum of the selected inverse over M's pattern.
// With spend_factor the inverse is taken over the factor's own values, and C is
// no longer set up afterwards.
bool bivar_traces_by_selected_inverse(const SpMat& Ainv, const DataPack2& pack, const Params2& params,
                                      CSolver& solver, bool spend_factor, Eigen::VectorXd& traces) {
    const std::int64_t p = pack.p, N = pack.N;
    SelectedInverse Zi;
    if (!solver.ok || !solver.cholesky.ok()) return false;
    const int threads = omp_get_max_threads();
    const bool inverted = spend_factor ? solver.cholesky.selected_inverse_in_place(threads, &Zi)
                                       : solver.cholesky.selected_inverse(threads, &Zi);
    // Taking the inverse in place can use up the factor whether or not it succeeded, so the
    // remembered point is dropped at once; otherwise later solves could run on overwritten values.
    if (!solver.cholesky.ok()) {
        solver.ok = false;
        solver.setup_point.clear();
    }
    if (!inverted || Zi.size() != p + 2 * N) return false;
    const Eigen::Matrix2d Gi = detail::g0_inverse(params);
    const RInvCache cache = make_Rinv_cache(params.se1, params.se2, params.se12);
    traces.resize(6);
    for (int k = 0; k < 3; ++k) {
        const Eigen::Matrix2d D = bivar_dmat(k), M = Gi * D * Gi;
        // The empty weights function leaves just M (x) Ainv on the genetic blocks. These positions
        // also occur in C, which is why a selected inverse is enough and the full C^-1 is not
        // needed.
        const double q = Zi.weighted_sum(detail::assemble_bivar_system(Ainv, pack, {}, &M));
        traces(k) = static_cast<double>(N) * (Gi * D).trace() - q;
    }
    for (int k = 3; k < 6; ++k) {
        // The callback adds each used animal's tr(R_a^-1 D) to base while the matrix is assembled,
        // so base is complete only after the weighted_sum statement. Reading it earlier, or
        // assembling twice with one base, would give a wrong trace.
        double base = 0.0;
        const detail::BivarWeightFn weights = [&cache, k, &base](std::int32_t, bool has1, bool has2) {
            double t = 0.0;
            BivarAnimalWeights w = bivar_residual_trace_weights(cache, k, has1, has2, t);
            base += t;
            return w;
        };
        const double q = Zi.weighted_sum(detail::assemble_bivar_system(Ainv, pack, weights, nullptr));
        traces(k) = base - q;
    }
    return traces.allFinite();
}

// x1' B x2 for two sparse rows of X.
double bivar_row_bilinear(const SpMatRow& X, int r1, int r2, const Eigen::MatrixXd& B) {
    double s = 0.0;
    for (SpMatRow::InnerIterator i(X, r1); i; ++i)
        for (SpMatRow::InnerIterator j(X, r2); j; ++j) s += i.value() * B(i.col(), j.col()) * j.value();
    return s;
}

// The same traces from columns of C^-1 by unit solves in blocks (PCG: no factor
// to invert), keeping only what the records and Ainv's pattern need.
bool bivar_traces_by_unit_solves(const SpMat& Ainv, const DataPack2& pack, const Params2& params, CSolver& solver,
                                 Eigen::VectorXd& traces) {
    const int p = pack.p, N = pack.N, dim = p + 2 * N;
    Eigen::MatrixXd Cff = Eigen::MatrixXd::Zero(p, p), X1, X2;
    for (int j0 = 0; j0 < p; j0 += BIVAR_UNIT_BLOCK) {
        const int b = std::min(BIVAR_UNIT_BLOCK, p - j0);
        if (!solve_unit_block(solver, dim, j0, b, X1)) return false;
        Cff.middleCols(j0, b) = X1.topRows(p);
    }
    Cff = (0.5 * (Cff + Cff.transpose())).eval();
    Eigen::VectorXd d11(N), d22(N), d12(N);
    // Keeps p values for each animal that has a record, and nothing for the others, instead of
    // full p by N blocks. The at() lookups below depend on this rule covering each animal with a
    // record index.
    std::unordered_map<std::int32_t, Eigen::VectorXd> f1, f2;
    double t11 = 0.0, t22 = 0.0, t12 = 0.0;
    for (int j0 = 0; j0 < N; j0 += BIVAR_UNIT_BLOCK) {
        const int b = std::min(BIVAR_UNIT_BLOCK, N - j0);
        if (!solve_unit_block(solver, dim, p + j0, b, X1) || !solve_unit_block(solver, dim, p + N + j0, b, X2))
            return false;
        for (int c = 0; c < b; ++c) {
            const int j = j0 + c;
            d11(j) = X1(p + j, c);
            d22(j) = X2(p + N + j, c);
            // X1 solves for the unit vector of animal j's trait-1 effect, so its trait-2 rows give
            // the cross-trait block of C^-1 without a solve of its own.
            d12(j) = X1(p + N + j, c);
            const bool has = pack.animal_rec1[static_cast<std::size_t>(j)] >= 0 ||
                             pack.animal_rec2[static_cast<std::size_t>(j)] >= 0;
            if (has && p > 0) {
                f1[j] = X1.col(c).head(p);
                f2[j] = X2.col(c).head(p);
            }
            // Accumulates the traces of Ainv times the genetic blocks of C^-1, one column of Ainv
            // at a time. The entries are summed as stored, so Ainv must hold both triangles here.
            for (SpMat::InnerIterator it(Ainv, j); it; ++it) {
                const Eigen::Index r = it.row();
                t11 += it.value() * X1(p + r, c);
                t22 += it.value() * X2(p + N + r, c);
                t12 += it.value() * X1(p + N + r, c);
            }
        }
    }
    const Eigen::Matrix2d Gi = detail::g0_inverse(params);
    const RInvCache cache = make_Rinv_cache(params.se1, params.se2, params.se12);
    traces = Eigen::VectorXd::Zero(6);
    for (int k = 0; k < 3; ++k) {
        // t12 is multiplied by both off-diagonals of M because the two cross blocks of C^-1 are
        // transposes and Ainv is symmetric, giving them equal traces. With G0 the identity and k =
        // 0 the result reduces to N - t11.
        const Eigen::Matrix2d D = bivar_dmat(k), M = Gi * D * Gi;
        traces(k) = static_cast<double>(N) * (Gi * D).trace() - (M(0, 0) * t11 + (M(0, 1) + M(1, 0)) * t12 + M(1, 1) * t22);
    }
    for (const std::int32_t a : pack.used_animals) {
        const int i1 = pack.animal_rec1[static_cast<std::size_t>(a)], i2 = pack.animal_rec2[static_cast<std::size_t>(a)];
        // S is the animal's 2 by 2 piece of W C^-1 W'. For a trait-1 record with row x of X it is
        // x'Cff x + 2 x'f1 + d11: the fixed part, the fixed-genetic part counted from both sides,
        // and the genetic diagonal.
        Eigen::Matrix2d S = Eigen::Matrix2d::Zero();
        if (i1 >= 0) {
            S(0, 0) = d11(a);
            if (p > 0) S(0, 0) += sparse_row_dense_quad(pack.X, i1, Cff) + 2.0 * sparse_row_dense_dot(pack.X, i1, f1.at(a));
        }
        if (i2 >= 0) {
            S(1, 1) = d22(a);
            if (p > 0) S(1, 1) += sparse_row_dense_quad(pack.X, i2, Cff) + 2.0 * sparse_row_dense_dot(pack.X, i2, f2.at(a));
        }
        // The cross entry has two different mixed terms, x1'f2 and x2'f1, since the two records
        // have their own rows of X and their own genetic effects; that is why no factor 2 appears
        // here.
        if (i1 >= 0 && i2 >= 0) {
            S(0, 1) = d12(a);
            if (p > 0)
                S(0, 1) += bivar_row_bilinear(pack.X, i1, i2, Cff) + sparse_row_dense_dot(pack.X, i1, f2.at(a)) +
                           sparse_row_dense_dot(pack.X, i2, f1.at(a));
            S(1, 0) = S(0, 1);
        }
        for (int k = 3; k < 6; ++k) {
            double base = 0.0;
            // B and S are symmetric, so the sum of elementwise products is tr(B S). A lone trait-1
            // record with se1 = 2 and S(0, 0) = 0.8 adds 0.5 - 0.25 * 0.8 = 0.3 to the se1 trace.
            const Eigen::Matrix2d B = bivar_residual_trace_weights(cache, k, i1 >= 0, i2 >= 0, base).W;
            traces(k) += base - (B.array() * S.array()).sum();
        }
    }
    return traces.allFinite();
}

bool bivar_valid_point(const DataPack2& pack, const Params2& params) {
    return pack.N >= 1 && pack.p >= 0 && make_Rinv_cache(params.se1, params.se2, params.se12).ok &&
           params.sa1 * params.sa2 - params.sa12 * params.sa12 > 0.0;
}

// compute_trace_terms_mme_bi; with spend_factor an LDLT factor is used up by
// its selected inverse (C is then no longer set up).
bool bivar_trace_terms(const SpMat& Ainv, const DataPack2& pack, const Params2& params, CSolver& c_solver,
                       bool spend_factor, Eigen::VectorXd& traces) {
    if (!bivar_valid_point(pack, params) || !c_solver.set_up_at(params2_point(params))) return false;
    // Under LDLT the selected inverse gives every entry needed in one pass; the
    // unit solves serve PCG and any factor the inverse cannot be taken from.
    if (c_solver.backend == MME_BACKEND_LDLT) {
        // A failed inverse falls back to unit solves only while the solver is still set up at this
        // point; if the attempt used up the factor, the next test returns false.
        if (bivar_traces_by_selected_inverse(Ainv, pack, params, c_solver, spend_factor, traces)) return true;
        if (!c_solver.set_up_at(params2_point(params))) return false;
    }
    return bivar_traces_by_unit_solves(Ainv, pack, params, c_solver, traces);
}

}  // namespace

bool apply_dV_bi(const SparseInverseSolver& ainv_solver, const DataPack2& pack, const Eigen::VectorXd& v, int k,
                 Eigen::VectorXd& out) {
    Eigen::MatrixXd M;
    if (k < 0 || k > 5 || !bivar_dV_block(ainv_solver, pack, v, k, M)) return false;
    out = M.col(0);
    return true;
}

bool compute_score_AI_bi(const SparseInverseSolver& ainv_solver, const DataPack2& pack, const Params2& params,
                         CSolver& c_solver, const Eigen::VectorXd& Py, int probes, Eigen::VectorXd& score,
                         Eigen::MatrixXd& AI, BivarHutchScoreDiag* diag) {
    score = Eigen::VectorXd::Zero(6);
    AI = Eigen::MatrixXd::Zero(6, 6);
    if (diag) *diag = BivarHutchScoreDiag{};
    if (!bivar_valid_point(pack, params) || Py.size() != pack.nobs) return false;
    const int m = std::max(probes, 5);
    const Eigen::Index nobs = pack.nobs;
    const std::int64_t dim = static_cast<std::int64_t>(pack.p) + 2 * static_cast<std::int64_t>(pack.N);
    // Limits a block to 2^25 entries: with dim = 1000000 that is 33 columns, so 100 probes go as
    // 33, 33, 33 and 1. A dim above the limit still gets one column. The width changes memory and
    // speed, not the probes drawn.
    const int width = static_cast<int>(
        std::max<std::int64_t>(1, std::min<std::int64_t>(m, BIVAR_PROBE_BLOCK_ENTRIES / std::max<std::int64_t>(dim, 1))));
    Eigen::VectorXd traces(6);
    double se_max = 0.0;
    for (int k = 0; k < 6; ++k) {
        // Component k's probes, drawn in order from its own generator, as one
        // probe at a time would draw them; solved `width` columns at a time.
        std::mt19937_64 gen(HUTCH_BIVAR_SEED + BIVAR_SEED_STEP * static_cast<std::uint64_t>(k));
        Eigen::MatrixXd Z(nobs, m);
        for (int i = 0; i < m; ++i)
            for (Eigen::Index r = 0; r < nobs; ++r) Z(r, i) = rademacher_sign(gen());
        double mean = 0.0, m2 = 0.0;
        int count = 0;
        for (int c0 = 0; c0 < m; c0 += width) {
            const int b = std::min(width, m - c0);
            const Eigen::MatrixXd Zb = Z.middleCols(c0, b);
            Eigen::MatrixXd PZ, DZ;
            if (!bivar_P_block(pack, params, c_solver, Zb, PZ) || !bivar_dV_block(ainv_solver, pack, Zb, k, DZ))
                return false;
            for (int i = 0; i < b; ++i) {
                // z'dV_k P z has expectation tr(P dV_k), since independent signs have mean 0 and
                // square 1. Each probe therefore needs one P product and one dV_k product.
                const double t = DZ.col(i).dot(PZ.col(i));
                ++count;
                const double before = mean;
                mean += (t - mean) / count;
                // One factor uses the new mean, the other the old. Values 4 and 6 move the mean
                // from 4 to 5 and give m2 = (6 - 5) * (6 - 4) = 2, the sum of squared deviations.
                m2 += (t - mean) * (t - before);
            }
        }
        traces(k) = mean;
        // Standard error of the mean trace, halved because the score holds -0.5 times the trace.
        // With m = 5 and m2 = 80 the variance is 20, that of the mean is 4, and the entry is 0.5 *
        // 2 = 1.
        se_max = std::max(se_max, 0.5 * std::sqrt(std::max(m2 / (m - 1), 0.0) / m));
    }
    if (diag) {
        diag->probes_used = m;
        diag->mc_score_se_max = se_max;
    }
    Eigen::MatrixXd w;
    return bivar_ai_products(ainv_solver, pack, params, c_solver, Py, false, w, AI) &&
           bivar_score_from_traces(Py, w, traces, score);
}

bool compute_trace_terms_mme_bi(const SpMat& Ainv, const DataPack2& pack, const Params2& params, CSolver& c_solver,
                                Eigen::VectorXd& traces) {
    return bivar_trace_terms(Ainv, pack, params, c_solver, false, traces);
}

bool compute_score_AI_bi_exact(const SpMat& Ainv, const SparseInverseSolver& ainv_solver, const DataPack2& pack,
                               const Params2& params, CSolver& c_solver, const Eigen::VectorXd& Py,
                               Eigen::VectorXd& score, Eigen::MatrixXd& AI) {
    score = Eigen::VectorXd::Zero(6);
    AI = Eigen::MatrixXd::Zero(6, 6);
    if (Py.size() != pack.nobs) return false;
    // The AI's solves first: the traces may use up the factor.
    Eigen::MatrixXd w;
    Eigen::VectorXd traces;
    // The && chain fixes the order of the steps and stops at the first failure. When
    // inverse_may_spend_factor is set, the solver may no longer be set up after this call, so a
    // caller that needs more solves has to set it up again.
    return bivar_valid_point(pack, params) && bivar_ai_products(ainv_solver, pack, params, c_solver, Py, true, w, AI) &&
           bivar_trace_terms(Ainv, pack, params, c_solver, c_solver.inverse_may_spend_factor, traces) &&
           bivar_score_from_traces(Py, w, traces, score);
}

bool compute_score_AI_bi_no_hutch(const SparseInverseSolver& ainv_solver, const SpMat& Ainv, const DataPack2& pack,
                                  const Params2& params, CSolver& c_solver, const Eigen::VectorXd& Py,
                                  Eigen::VectorXd& score, Eigen::MatrixXd& AI) {
    score = Eigen::VectorXd::Zero(6);
    AI = Eigen::MatrixXd::Zero(6, 6);
    if (!bivar_valid_point(pack, params) || Py.size() != pack.nobs) return false;
    const EvalRes2 base = eval_reml_bi(Ainv, pack, params, c_solver, false);
    if (!base.ok) return false;
    const Eigen::VectorXd theta = params2_vector(params);
    for (int k = 0; k < 6; ++k) {
        // The step is relative for parameters above 1 in size and absolute below: sa1 = 20 gives
        // 2e-3, sa12 = 0.5 gives 5e-5.
        const double h = (k == 2 || k == 5 ? 5e-5 : 1e-4) * std::max(1.0, std::abs(theta(k)));
        Params2 plus, minus;
        const bool up = add_step_params2(params, k, h, pack.var_y1, pack.var_y2, PARAMS2_REL_FLOOR, plus);
        const bool down = add_step_params2(params, k, -h, pack.var_y1, pack.var_y2, PARAMS2_REL_FLOOR, minus);
        if (!up && !down) return false;
        // Starting both ends at the base point turns the quotient into a one-sided difference when
        // only one of the shifted points is valid.
        double L_hi = base.logL, L_lo = base.logL, x_hi = theta(k), x_lo = theta(k);
        if (up) {
            const EvalRes2 e = eval_reml_bi(Ainv, pack, plus, c_solver, false);
            if (!e.ok) return false;
            L_hi = e.logL;
            x_hi = params2_vector(plus)(k);
        }
        if (down) {
            const EvalRes2 e = eval_reml_bi(Ainv, pack, minus, c_solver, false);
            if (!e.ok) return false;
            L_lo = e.logL;
            x_lo = params2_vector(minus)(k);
        }
        // The enforcement can move a point: divide by the distance actually evaluated.
        if (!(x_hi - x_lo > 0.0)) return false;
        score(k) = (L_hi - L_lo) / (x_hi - x_lo);
    }
    // The AI needs P at params.
    if (!build_C_and_factorize_bi(Ainv, pack, params, c_solver, false)) return false;
    Eigen::MatrixXd w;
    return bivar_ai_products(ainv_solver, pack, params, c_solver, Py, true, w, AI) && score.allFinite();
}

bool compute_score_AI_bi_dispatch(TraceMode mode, const SparseInverseSolver& ainv_solver, const SpMat& Ainv,
                                  const DataPack2& pack, const Params2& params, CSolver& c_solver,
                                  const Eigen::VectorXd& Py, int probes, Eigen::VectorXd& score, Eigen::MatrixXd& AI,
                                  BivarHutchScoreDiag* diag) {
    if (mode == TRACE_FDIFF) return compute_score_AI_bi_no_hutch(ainv_solver, Ainv, pack, params, c_solver, Py, score, AI);
    if (mode == TRACE_HUTCH)
        return compute_score_AI_bi(ainv_solver, pack, params, c_solver, Py, std::max(probes, 5), score, AI, diag);
    // A mode that is neither finite differences nor Hutchinson ends here. diag is passed on by the
    // Hutchinson route alone and stays as the caller left it on the other two.
    return compute_score_AI_bi_exact(Ainv, ainv_solver, pack, params, c_solver, Py, score, AI);
}

SEPack2 compute_SE_from_AI_bi(const Eigen::MatrixXd& AI, const Params2& q) {
    SEPack2 out;
    if (AI.rows() != 6 || AI.cols() != 6 || !AI.allFinite()) return out;
    const Eigen::LDLT<Eigen::MatrixXd> ldlt(AI);
    if (ldlt.info() != Eigen::Success) return out;
    const Eigen::MatrixXd V = ldlt.solve(Eigen::MatrixXd::Identity(6, 6));
    if (!V.allFinite()) return out;
    for (int k = 0; k < 6; ++k) out.se.push_back(std::sqrt(std::max(V(k, k), 0.0)));
    // Delta method: the variance of a function with gradient g is g'V g. The blocks below share
    // one g, so each clears it first; a leftover entry would add a term from the previous ratio.
    const auto se_of = [&V](const Eigen::VectorXd& g) { return std::sqrt(std::max(g.dot(V * g), 0.0)); };
    Eigen::VectorXd g = Eigen::VectorXd::Zero(6);
    {
        const double m = q.sa1 + q.se1, d = m * m + 1e-30;
        g.setZero();
        g(0) = q.se1 / d;
        g(3) = -q.sa1 / d;
        out.h2_1_se = se_of(g);
    }
    {
        const double m = q.sa2 + q.se2, d = m * m + 1e-30;
        g.setZero();
        g(1) = q.se2 / d;
        g(4) = -q.sa2 / d;
        out.h2_2_se = se_of(g);
    }
    {
        // With sa1 = 4, sa2 = 9, sa12 = 3, G is 6 and r is 0.5; the slopes are 1/6 for sa12,
        // -0.0625 for sa1 and about -0.028 for sa2. The 1e-30 floors prevent a division by zero.
        const double G = std::sqrt(std::max(q.sa1 * q.sa2, 1e-30)), r = q.sa12 / G;
        g.setZero();
        g(2) = 1.0 / G;
        g(0) = -0.5 * r / std::max(q.sa1, 1e-30);
        g(1) = -0.5 * r / std::max(q.sa2, 1e-30);
        out.rG_se = se_of(g);
    }
    {
        const double E = std::sqrt(std::max(q.se1 * q.se2, 1e-30)), r = q.se12 / E;
        g.setZero();
        g(5) = 1.0 / E;
        g(3) = -0.5 * r / std::max(q.se1, 1e-30);
        g(4) = -0.5 * r / std::max(q.se2, 1e-30);
        out.rE_se = se_of(g);
    }
    {
        const double m1 = q.sa1 + q.se1, m2 = q.sa2 + q.se2;
        const double P = std::sqrt(std::max(m1 * m2, 1e-30)), r = (q.sa12 + q.se12) / P;
        g.setZero();
        // The genetic and residual parts enter rP only through their sums, so each pair has the
        // same slope.
        g(2) = g(5) = 1.0 / P;
        g(0) = g(3) = -0.5 * r / std::max(m1, 1e-30);
        g(1) = g(4) = -0.5 * r / std::max(m2, 1e-30);
        out.rP_se = se_of(g);
    }
    out.ok = true;
    return out;
}

BLUPSol2 solve_blup_bi(const SpMat& Ainv, const DataPack2& pack, const Params2& params, CSolver& c_solver) {
    BLUPSol2 out;
    const RInvCache cache = make_Rinv_cache(params.se1, params.se2, params.se12);
    if (!cache.ok) return out;
    // An existing set-up at params is reused; otherwise C is set up without asking for its log
    // determinant, which the solve does not need.
    if (!c_solver.set_up_at(params2_point(params)) && !build_C_and_factorize_bi(Ainv, pack, params, c_solver, false))
        return out;
    // The solve for y - X b0, whose solution differs from y's by b0 in the
    // fixed effects alone (a more accurate one under PCG: bivar_centring_effects).
    const Eigen::VectorXd b0 = bivar_centring_effects(pack);
    Eigen::VectorXd r, rhs, s;
    double logdetR = 0.0, quad = 0.0;
    apply_Rinv_and_logdetR(pack, cache, pack.y - pack.X * b0, r, logdetR, quad);
    Wt_times_vec_bi(pack, r, rhs);
    // A failed or non-finite solve returns with ok false and the three solution vectors still
    // empty.
    if (!c_solver.solve(rhs, s) || !s.allFinite()) return out;
    out.beta = s.head(pack.p) + b0;
    out.ebv1 = s.segment(pack.p, pack.N);
    out.ebv2 = s.segment(static_cast<Eigen::Index>(pack.p) + pack.N, pack.N);
    out.ok = true;
    return out;
}

}  // namespace quennix
