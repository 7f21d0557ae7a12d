// Score, average information, standard errors and BLUP of the model with a
// second random effect (mme_repeat_model.h).
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "mme/hutchinson_blocks.h"
#include "mme/mme_repeat_model.h"
#include "mme/unit_solves.h"
#include "numerics/selected_inverse.h"

namespace quennix {

namespace {

// Width of the unit right-hand-side blocks for the fixed effects in rep_forms_by_unit_solves. Each
// solve returns a dense block with p + 2N rows and this many columns, so the width bounds that
// memory.
constexpr int REP_FIXED_BLOCK = 32;
constexpr int REP_RANDOM_BLOCK = 64;
// Keeps the components' generators apart: k = 0, 1, 2 start from 20260424, 20360415 and 20460406.
// The seed depends on k and not on the place of k in the request, so a component's probes are the
// same whether it is asked for alone or with the others.
constexpr std::uint64_t REP_SEED_STEP = 99991ULL;
// Vectors per probe column alive at the peak of a Hutchinson block: the solve
// with C holds its right-hand side, its solution and the block PCG's five work
// blocks and two copies of the unfinished columns (all of the system's order)
// beside the probes and their scaled copy (records); the A products after it
// hold as many of N beside the probes, P z and dV z.
constexpr double REP_SOLVE_VECTORS = 9.0;
constexpr double REP_RECORD_VECTORS = 4.0;

// Tested before a record position is used as an index: a negative position cast to std::size_t
// would become a huge subscript.
bool rep_in_range(std::int32_t i, std::int32_t N) { return i >= 0 && i < N; }

// Bytes for one probe column, 8 per double. With p = 10, N = 1000 and 3000 records, dim is 2010
// and the solve stage needs 8 (9 * 2010 + 4 * 3000) = 240720 bytes, against 168000 for the A
// products. The sum is done in double, so large N cannot overflow an integer.
double rep_probe_column_bytes(const DataPackRepeat1& pack) {
    const double dim = static_cast<double>(pack.p) + 2.0 * pack.N, n = pack.nobs;
    return 8.0 * std::max(REP_SOLVE_VECTORS * dim + REP_RECORD_VECTORS * n,
                          REP_SOLVE_VECTORS * pack.N + REP_RECORD_VECTORS * n);
}

// The Hutchinson traces of the components ks: component ks[i]'s m probes are
// drawn in order from its own generator and solved, with the other
// components' probes, in blocks of at most block_bytes of work memory.
bool rep_hutchinson_traces(const SparseInverseSolver& Asolver, const DataPackRepeat1& pack, const ParamsRepeat1& params,
                           CSolver& solver, const std::vector<int>& ks, int m, std::int64_t block_bytes,
                           std::vector<double>& traces) {
    // C^-1 in P must belong to the same variances as the se2 used below; with C set up at another
    // point the products would mix two models.
    if (!solver.set_up_at(repeat1_point(params))) return false;
    ProbeBlockPlan plan;
    plan.rows = pack.nobs;
    plan.per_component = m;
    for (const int k : ks) plan.seeds.push_back(HUTCH_REPEAT_SEED + REP_SEED_STEP * static_cast<std::uint64_t>(k));
    // The planned columns are those of all requested components together, ks.size() times m.
    plan.width = probe_block_width(static_cast<int>(ks.size()) * m, rep_probe_column_bytes(pack), block_bytes);
    const double se2 = params.se2;
    // P Z = R^-1 Z - R^-1 W C^-1 W' R^-1 Z.
    const ProbeBlockProduct P_block = [&](const Eigen::MatrixXd& Z, Eigen::MatrixXd& PZ) {
        const Eigen::MatrixXd R = Z / se2;
        Eigen::MatrixXd S;
        if (!solver.solve(Wt_times_block_repeat_uni(pack, R), S)) return false;
        PZ = R - W_times_block_repeat_uni(pack, S) / se2;
        return true;
    };
    // dV_k Z: the identity (k = 2), else through the records' animals (k = 0) or
    // levels (k = 1), the A products of the block as one block solve.
    const std::int32_t N = pack.N;
    // The index i is a place in ks, not the component number, so it is translated through ks
    // first.
    const ComponentBlockProduct dV_block = [&](std::size_t i, const Eigen::Ref<const Eigen::MatrixXd>& Zk,
                                               Eigen::MatrixXd& D) {
        const int k = ks[i];
        if (k == 2) {
            D = Zk;
            return true;
        }
        const std::vector<std::int32_t>& pos = k == 1 ? pack.rec_level : pack.rec_animal;
        Eigen::MatrixXd U;
        {
            // T = Z'Zk or S'Zk: each record's row is added to the row of its animal or level, so
            // repeated records accumulate. With records 0 and 2 on animal 5, row 5 of T is the sum
            // of probe rows 0 and 2.
            Eigen::MatrixXd T = Eigen::MatrixXd::Zero(N, Zk.cols());
            for (Eigen::Index r = 0; r < Zk.rows(); ++r)
                if (rep_in_range(pos[static_cast<std::size_t>(r)], N)) T.row(pos[static_cast<std::size_t>(r)]) += Zk.row(r);
            // Independent levels have G = I, so the summed rows pass through unchanged. Otherwise
            // the solve with Ainv gives A T without A being formed.
            if (k == 1 && !pack.level_uses_A) U = std::move(T);
            else if (!Asolver.solve(T, U)) return false;
        }
        // Rows start at zero because a record without a valid position has no incidence and must
        // contribute nothing to dV_k Z.
        D = Eigen::MatrixXd::Zero(Zk.rows(), Zk.cols());
        for (Eigen::Index r = 0; r < Zk.rows(); ++r)
            if (rep_in_range(pos[static_cast<std::size_t>(r)], N)) D.row(r) = U.row(pos[static_cast<std::size_t>(r)]);
        return true;
    };
    return hutchinson_traces_in_blocks(plan, P_block, dV_block, traces);
}

// The quadratic forms of C^-1 the exact traces need: trA = tr(Ainv C^-1_aa), trS =
// tr(G2-pattern C^-1_cc) (the diagonal sum, or tr(Ainv C^-1_cc) with
// level_uses_A), and q = tr(W'W C^-1).
struct RepExactForms {
    // The sums are added to in place, so each computation has to start from a fresh object.
    double trA = 0.0, trS = 0.0, q = 0.0;
};

// For the LDLT backend. Ainv's pattern lies inside that of C's animal block (and of its level
// block with level_uses_A), so the entries of C^-1 needed here are looked up and no column of the
// inverse is solved for. An entry that cannot be found fails the whole computation.
bool rep_forms_by_selected_inverse(const SpMat& Ainv, const DataPackRepeat1& pack, CSolver& solver, RepExactForms& f) {
    const std::int64_t p = pack.p, N = pack.N;
    SelectedInverse Zi;
    if (!solver.ok || !solver.cholesky.selected_inverse(omp_get_max_threads(), &Zi) || Zi.size() != p + 2 * N)
        return false;
    // tr(Ainv B) is the sum of Ainv(i, j) B(i, j) for symmetric matrices. The loop counts each
    // stored entry once, so Ainv must hold both triangles.
    for (Eigen::Index j = 0; j < Ainv.outerSize(); ++j)
        for (SpMat::InnerIterator it(Ainv, j); it; ++it) {
            double v = 0.0;
            if (!Zi.entry(p + it.row(), p + j, &v)) return false;
            f.trA += it.value() * v;
            if (pack.level_uses_A) {
                if (!Zi.entry(p + N + it.row(), p + N + j, &v)) return false;
                f.trS += it.value() * v;
            }
        }
    // The last N unknowns are the level effects. With G2 = I/spe2 their trace needs just the
    // diagonal of C^-1.
    if (!pack.level_uses_A) f.trS = Zi.diagonal().tail(N).sum();
    // Both matrices are symmetric, so tr(W'W C^-1) is a sum of elementwise products and needs C^-1
    // only where W'W has entries.
    f.q = Zi.weighted_sum(assemble_C_repeat_uni(Ainv, pack, 1.0, 0.0, 0.0));
    return std::isfinite(f.q);
}

// The same from columns of C^-1 by block solves with unit right-hand sides
// (PCG: no factor to invert), keeping only what the records need.
bool rep_forms_by_unit_solves(const SpMat& Ainv, const DataPackRepeat1& pack, CSolver& solver, RepExactForms& f) {
    // q is gathered record by record: the row w of W holds x, a one for the animal and a one for
    // the level, and the record adds w' C^-1 w. That takes the fixed block, two diagonals, the
    // fixed-by-random columns of animals and levels with records, and one animal-by-level entry
    // per record.
    const int p = pack.p, N = pack.N, dim = p + 2 * N;
    std::vector<char> animal_has(static_cast<std::size_t>(N), 0), level_has(static_cast<std::size_t>(N), 0);
    for (std::int32_t r = 0; r < pack.nobs; ++r) {
        if (rep_in_range(pack.rec_animal[static_cast<std::size_t>(r)], N)) animal_has[pack.rec_animal[static_cast<std::size_t>(r)]] = 1;
        if (rep_in_range(pack.rec_level[static_cast<std::size_t>(r)], N)) level_has[pack.rec_level[static_cast<std::size_t>(r)]] = 1;
    }
    // Grouped by level so that, while the column of a level is in memory, the rows of the animals
    // recorded at that level can be picked from it.
    std::vector<std::vector<std::int32_t>> records_by_level(static_cast<std::size_t>(N));
    for (std::int32_t r = 0; r < pack.nobs; ++r)
        if (rep_in_range(pack.rec_level[static_cast<std::size_t>(r)], N))
            records_by_level[static_cast<std::size_t>(pack.rec_level[static_cast<std::size_t>(r)])].push_back(r);
    Eigen::MatrixXd Cbb = Eigen::MatrixXd::Zero(p, p), X;
    for (int j0 = 0; j0 < p; j0 += REP_FIXED_BLOCK) {
        const int b = std::min(REP_FIXED_BLOCK, p - j0);
        if (!solve_unit_block(solver, dim, j0, b, X)) return false;
        Cbb.middleCols(j0, b) = X.topRows(p);
    }
    // Columns solved separately need not agree exactly across the diagonal; averaging with the
    // transpose makes the block symmetric. eval() is needed because the matrix appears on both
    // sides.
    Cbb = (0.5 * (Cbb + Cbb.transpose())).eval();
    Eigen::VectorXd diag_a(N), diag_s(N);
    std::unordered_map<std::int32_t, Eigen::VectorXd> cba, cbs;
    std::unordered_map<std::uint64_t, double> cross;
    for (int j0 = 0; j0 < N; j0 += REP_RANDOM_BLOCK) {
        const int b = std::min(REP_RANDOM_BLOCK, N - j0);
        if (!solve_unit_block(solver, dim, p + j0, b, X)) return false;
        for (int c = 0; c < b; ++c) {
            const int j = j0 + c;
            diag_a(j) = X(p + j, c);
            for (SpMat::InnerIterator it(Ainv, j); it; ++it) f.trA += it.value() * X(p + it.row(), c);
            // The p leading entries are kept just for animals that occur in a record, which are
            // the ones the final loop looks up with at().
            if (animal_has[static_cast<std::size_t>(j)] && p > 0) cba[j] = X.col(c).head(p);
        }
    }
    for (int l0 = 0; l0 < N; l0 += REP_RANDOM_BLOCK) {
        const int b = std::min(REP_RANDOM_BLOCK, N - l0);
        if (!solve_unit_block(solver, dim, p + N + l0, b, X)) return false;
        for (int c = 0; c < b; ++c) {
            const int l = l0 + c;
            diag_s(l) = X(p + N + l, c);
            if (pack.level_uses_A)
                for (SpMat::InnerIterator it(Ainv, l); it; ++it) f.trS += it.value() * X(p + N + it.row(), c);
            if (level_has[static_cast<std::size_t>(l)] && p > 0) cbs[l] = X.col(c).head(p);
            for (std::int32_t r : records_by_level[static_cast<std::size_t>(l)]) {
                const std::int32_t a = pack.rec_animal[static_cast<std::size_t>(r)];
                // The key packs the animal in the high 32 bits and the level in the low 32, so
                // each pair has its own key. Several records of the same pair store the same value
                // again.
                if (rep_in_range(a, N))
                    cross[(static_cast<std::uint64_t>(a) << 32) | static_cast<std::uint32_t>(l)] = X(p + a, c);
            }
        }
    }
    if (!pack.level_uses_A) f.trS = diag_s.sum();
    for (std::int32_t r = 0; r < pack.nobs; ++r) {
        const std::int32_t a = pack.rec_animal[static_cast<std::size_t>(r)];
        const std::int32_t l = pack.rec_level[static_cast<std::size_t>(r)];
        // w' C^-1 w splits into the diagonal terms q and twice the cross terms off. With x'Cbb x =
        // 0.2, animal 0.3, level 0.4 and cross terms -0.1, -0.05, -0.02, the record adds 0.9 - 2 *
        // 0.17 = 0.56. An invalid position drops its diagonal term and its cross terms.
        double q = p > 0 ? sparse_row_dense_quad(pack.X, r, Cbb) : 0.0, off = 0.0;
        if (rep_in_range(a, N)) {
            q += diag_a(a);
            if (p > 0) off += sparse_row_dense_dot(pack.X, r, cba.at(a));
        }
        if (rep_in_range(l, N)) {
            q += diag_s(l);
            if (p > 0) off += sparse_row_dense_dot(pack.X, r, cbs.at(l));
            if (rep_in_range(a, N)) off += cross.at((static_cast<std::uint64_t>(a) << 32) | static_cast<std::uint32_t>(l));
        }
        f.q += q + 2.0 * off;
    }
    return std::isfinite(f.q) && std::isfinite(f.trA) && std::isfinite(f.trS);
}

// Score from the traces and the AI from the products dV_k P y (common to the
// three modes; score may be filled already, then traces is empty).
bool rep_score_and_ai(const SparseInverseSolver& Asolver, const DataPackRepeat1& pack, const ParamsRepeat1& params,
                  CSolver& solver, const Eigen::VectorXd& Py, const std::vector<double>& traces,
                  Eigen::VectorXd& score, Eigen::MatrixXd& AI) {
    // dVPy[k] serves twice, in the quadratic form of the score and as the right-hand side of P for
    // the AI, so the AI costs three solves with C and no traces. C must be set up at params here.
    std::vector<Eigen::VectorXd> dVPy(3), PdVPy(3);
    for (int k = 0; k < 3; ++k)
        if (!apply_dV_repeat_uni(Asolver, pack, Py, k, dVPy[k])) return false;
    // The derivative of logL in component k is -0.5 (tr(P dV_k) - y'P dV_k P y), and the second
    // term is Py'(dV_k Py).
    if (!traces.empty())
        for (int k = 0; k < 3; ++k) score(k) = -0.5 * (traces[k] - Py.dot(dVPy[k]));
    for (int k = 0; k < 3; ++k)
        if (!apply_P_repeat_uni(pack, params, solver, dVPy[k], PdVPy[k])) return false;
    AI.resize(3, 3);
    // AI(i, j) = 0.5 y'P dV_i P dV_j P y.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) AI(i, j) = 0.5 * dVPy[i].dot(PdVPy[j]);
    AI = (0.5 * (AI + AI.transpose())).eval();
    // A small ridge on the diagonal, relative to the entry but never below 1e-8: a diagonal of 4
    // gains 4e-8, one of 0.01 gains 1e-8.
    for (int k = 0; k < 3; ++k) AI(k, k) += std::max(std::abs(AI(k, k)), 1.0) * 1e-8;
    return score.allFinite() && AI.allFinite();
}

// Differences of logL around params, one component at a time. Each evaluation sets C up at its own
// shifted point, so the solver has to be brought back to params before it is used for P.
bool rep_fdiff_score(const SpMat& Ainv, const DataPackRepeat1& pack, const ParamsRepeat1& params, CSolver& solver,
                 double frac, Eigen::VectorXd& score) {
    const EvalResRepeat1 base = eval_reml_repeat_uni(Ainv, pack, params, solver, false);
    if (!base.ok) return false;
    // The floors of enforce_pd_params_repeat1, applied to the shifted component alone so that the
    // other two stay exactly at params.
    const double floor_e = std::max(pack.var_y, 1e-12) * frac, floor_g = 0.1 * floor_e;
    const double theta[3] = {params.sa2, params.spe2, params.se2};
    const auto at = [&](int k, double x) {
        ParamsRepeat1 q = params;
        (k == 0 ? q.sa2 : k == 1 ? q.spe2 : q.se2) = std::max(x, k == 2 ? floor_e : floor_g);
        q.ok = q.sa2 > 0.0 && q.spe2 > 0.0 && q.se2 > 0.0;
        return q;
    };
    const auto value = [](const ParamsRepeat1& q, int k) { return k == 0 ? q.sa2 : k == 1 ? q.spe2 : q.se2; };
    for (int k = 0; k < 3; ++k) {
        // The step is relative above 1 and absolute below: 50 moves by 0.005, 0.5 by 0.0001.
        const double h = std::abs(theta[k]) > 1.0 ? 1e-4 * std::abs(theta[k]) : 1e-4;
        const ParamsRepeat1 plus = at(k, theta[k] + h), minus = at(k, theta[k] - h);
        // The base point stands in for a side that is not ok, which turns the central difference
        // into a one-sided one.
        double L_hi = base.logL, L_lo = base.logL, x_hi = theta[k], x_lo = theta[k];
        if (!plus.ok && !minus.ok) return false;
        if (plus.ok) {
            const EvalResRepeat1 e = eval_reml_repeat_uni(Ainv, pack, plus, solver, false);
            if (!e.ok) return false;
            L_hi = e.logL;
            x_hi = value(plus, k);
        }
        if (minus.ok) {
            const EvalResRepeat1 e = eval_reml_repeat_uni(Ainv, pack, minus, solver, false);
            if (!e.ok) return false;
            L_lo = e.logL;
            x_lo = value(minus, k);
        }
        // A floor can move a point: divide by the distance actually evaluated.
        if (!(x_hi - x_lo > 0.0)) return false;
        // If theta = 0.5 sits on its floor, the lower point is moved back to 0.5 and the divisor
        // is 0.0001 instead of 0.0002.
        score(k) = (L_hi - L_lo) / (x_hi - x_lo);
    }
    // The AI needs P at params.
    return build_C_and_factorize_repeat_uni(Ainv, pack, params, solver, false);
}

}  // namespace

double trace_P_dV_hutch_repeat_uni(const SparseInverseSolver& Asolver, const DataPackRepeat1& pack,
                                   const ParamsRepeat1& params, CSolver& solver, int k, int m) {
    std::vector<double> t;
    if (k < 0 || k > 2 ||
        !rep_hutchinson_traces(Asolver, pack, params, solver, {k}, std::max(m, 5), REPEAT_PROBE_BLOCK_BYTES, t))
        return std::numeric_limits<double>::quiet_NaN();
    return t[0];
}

bool hutchinson_traces_repeat_uni(const SparseInverseSolver& Asolver, const DataPackRepeat1& pack,
                                  const ParamsRepeat1& params, CSolver& solver, int m, std::int64_t block_bytes,
                                  std::vector<double>& traces) {
    return rep_hutchinson_traces(Asolver, pack, params, solver, {0, 1, 2}, std::max(m, 5), block_bytes, traces);
}

bool compute_score_AI_repeat_uni_dispatch(TraceMode mode, const SpMat& Ainv, const SparseInverseSolver& Asolver,
                                          const DataPackRepeat1& pack, const ParamsRepeat1& params, CSolver& solver,
                                          const Eigen::VectorXd& Py, int m, double frac, Eigen::VectorXd& score,
                                          Eigen::MatrixXd& AI) {
    score = Eigen::VectorXd::Zero(3);
    AI = Eigen::MatrixXd::Zero(3, 3);
    // Written as !(x > 0) so that a NaN variance is rejected too.
    if (!(params.sa2 > 0.0) || !(params.spe2 > 0.0) || !(params.se2 > 0.0) || pack.N <= 0 || pack.p < 0) return false;
    std::vector<double> traces;
    if (mode == TRACE_FDIFF) {
        if (!rep_fdiff_score(Ainv, pack, params, solver, frac, score)) return false;
    } else if (mode == TRACE_EXACT) {
        RepExactForms f;
        // The selected inverse needs the Cholesky factor, which the LDLT backend holds; otherwise
        // the forms come from solves.
        const bool ok = solver.backend == MME_BACKEND_LDLT ? rep_forms_by_selected_inverse(Ainv, pack, solver, f)
                                                            : rep_forms_by_unit_solves(Ainv, pack, solver, f);
        if (!ok) return false;
        const double sa2 = params.sa2, spe2 = params.spe2, se2 = params.se2;
        // tr(P dV_k) is the derivative of log|R| + log|G| + log|C|. For sa2, log|G| gives N/sa2
        // and the Ainv/sa2 block of C gives -trA/sa2^2: with N = 100, sa2 = 2 and trA = 120 the
        // trace is 50 - 30 = 20. For se2 the same steps give nobs/se2 and W'W in place of Ainv.
        traces = {pack.N / sa2 - f.trA / (sa2 * sa2), pack.N / spe2 - f.trS / (spe2 * spe2),
                  pack.nobs / se2 - f.q / (se2 * se2)};
    } else {
        if (!hutchinson_traces_repeat_uni(Asolver, pack, params, solver, m, REPEAT_PROBE_BLOCK_BYTES, traces))
            return false;
    }
    // Checked before use; after TRACE_FDIFF the list is empty, which tells rep_score_and_ai to
    // keep the score already filled.
    for (double t : traces)
        if (!std::isfinite(t)) return false;
    return rep_score_and_ai(Asolver, pack, params, solver, Py, traces, score, AI);
}

SEPackRepeat1 compute_SE_from_AI_repeat1(const Eigen::MatrixXd& AI, const ParamsRepeat1& params) {
    SEPackRepeat1 out;
    if (AI.rows() != 3 || AI.cols() != 3 || !AI.allFinite()) return out;
    const Eigen::LDLT<Eigen::MatrixXd> ldlt(AI);
    if (ldlt.info() != Eigen::Success) return out;
    // The inverse of the AI serves as the covariance matrix of the estimates, in the order sa2,
    // spe2, se2.
    const Eigen::Matrix3d V = ldlt.solve(Eigen::MatrixXd::Identity(3, 3));
    if (!V.allFinite()) return out;
    // A negative diagonal is clamped to zero, so the standard error becomes 0 and not NaN.
    for (int k = 0; k < 3; ++k) out.se.push_back(std::sqrt(std::max(V(k, k), 0.0)));
    const double sa2 = params.sa2, spe2 = params.spe2, se2 = params.se2, S = sa2 + spe2 + se2;
    // The tiny term keeps the divisions defined when all variances are zero.
    const double T = S * S + 1e-30;
    // Gradients of sa2/S, spe2/S and (sa2 + spe2)/S in the order sa2, spe2, se2. With 0.3, 0.1,
    // 0.6 and S = 1 they are (0.7, -0.3, -0.3), (-0.1, 0.9, -0.1) and (0.6, 0.6, -0.4); each
    // standard error is sqrt(g'Vg).
    const Eigen::Vector3d g_h2((spe2 + se2) / T, -sa2 / T, -sa2 / T);
    const Eigen::Vector3d g_c2(-spe2 / T, (sa2 + se2) / T, -spe2 / T);
    const Eigen::Vector3d g_r(se2 / T, se2 / T, -(sa2 + spe2) / T);
    const auto se_of = [&V](const Eigen::Vector3d& g) { return std::sqrt(std::max(g.dot(V * g), 0.0)); };
    out.ratio_se = {se_of(g_h2), se_of(g_c2)};
    out.repeatability_se = se_of(g_r);
    out.ok = true;
    return out;
}

BLUPSolRepeat1 solve_blup_repeat_uni(const SpMat& Ainv, const DataPackRepeat1& pack, const ParamsRepeat1& params,
                                     CSolver& solver) {
    BLUPSolRepeat1 out;
    if (!build_C_and_factorize_repeat_uni(Ainv, pack, params, solver, false)) return out;
    Eigen::VectorXd rhs, s;
    // The right-hand side is W'R^-1 y, scaled by the same se2 as W'W in C.
    Wt_times_vec_repeat_uni(pack, pack.y / params.se2, rhs);
    if (!solver.solve(rhs, s) || !s.allFinite()) return out;
    // The solution is cut in the order of the unknowns: with p = 2 and N = 3, entries 0-1 are
    // beta, 2-4 ebv and 5-7 the level effects. Animals without records get a value as well,
    // through Ainv.
    out.beta = s.head(pack.p);
    out.ebv = s.segment(pack.p, pack.N);
    out.level_effects = s.segment(pack.p + pack.N, pack.N);
    out.ok = true;
    return out;
}

}  // namespace quennix
