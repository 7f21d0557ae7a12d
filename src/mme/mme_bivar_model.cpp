/*
 * Evaluates a two-trait mixed model at a given set of six variance parameters: it assembles or
 * wraps the coefficient matrix C, hands it to a CSolver, and uses the solves for log-likelihoods
 * and projections P v. Data goes from a stacked record vector through R^-1 and W' to a right-hand
 * side, through the solver to the effects s, and back to the records through W. The solver carries
 * the state between calls: build_C_and_factorize_bi has to succeed at a parameter point before
 * apply_P_bi is used there. The remaining functions keep parameter points and steps inside the
 * positive-definite region.
 */
#include "mme/mme_bivar_model.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <unordered_map>

#include <Eigen/IterativeLinearSolvers>

#include "mme/detail/bivar_c_operator.h"
#include "mme/detail/bivar_weights.h"

namespace quennix {

namespace detail {

bool bivar_shapes_agree(const SpMat& Ainv, const DataPack2& pack) {
    const auto n = static_cast<std::size_t>(pack.nobs), N = static_cast<std::size_t>(pack.N);
    return pack.N > 0 && pack.p >= 0 && Ainv.rows() == pack.N && Ainv.cols() == pack.N && pack.X.rows() == pack.nobs &&
           pack.X.cols() == pack.p && pack.y.size() == pack.nobs && pack.rec_animal.size() == n &&
           pack.rec_trait.size() == n && pack.animal_rec1.size() == N && pack.animal_rec2.size() == N &&
           static_cast<std::int64_t>(pack.p) + 2 * static_cast<std::int64_t>(pack.N) <= INT32_MAX;
}

// An animal with one record is weighted by the inverse of that trait's own variance, not by the
// matching corner of Rinv. With se1 = 2, se2 = 3, se12 = 1, a trait-1 record alone gets 1/2, while
// beside a trait-2 record its diagonal weight is 3/5.
BivarAnimalWeights bivar_weights(const RInvCache& cache, bool has1, bool has2) {
    BivarAnimalWeights w;
    if (has1 && has2) w.W = cache.Rinv;
    else if (has1) w.W(0, 0) = 1.0 / cache.se1;
    else if (has2) w.W(1, 1) = 1.0 / cache.se2;
    return w;
}

Eigen::Matrix2d g0_inverse(const Params2& p) {
    const double det = p.sa1 * p.sa2 - p.sa12 * p.sa12;
    Eigen::Matrix2d G;
    G << p.sa2 / det, -p.sa12 / det, -p.sa12 / det, p.sa1 / det;
    return G;
}

// Returns W s, the fitted value of each record: its row of X times the fixed effects plus one
// genetic effect. With p = 3 and N = 10, a record of trait index 1 on animal 4 picks s(3 + 10 + 4)
// = s(17).
Eigen::VectorXd bivar_W_times(const DataPack2& pack, const Eigen::VectorXd& s) {
    const std::int64_t p = pack.p, N = pack.N;
    Eigen::VectorXd f = pack.X * s.head(p);
    for (std::int32_t r = 0; r < pack.nobs; ++r)
        f(r) += s(p + pack.rec_trait[static_cast<std::size_t>(r)] * N + pack.rec_animal[static_cast<std::size_t>(r)]);
    return f;
}

// Either part may be left out: an empty weights function leaves the Ainv block alone, a null ginv
// leaves the records' part alone. bivar_traces_by_selected_inverse builds its derivative matrices
// from these halves, while assemble_C_bi asks for both.
SpMat assemble_bivar_system(const SpMat& Ainv, const DataPack2& pack, const BivarWeightFn& weights,
                            const Eigen::Matrix2d* ginv) {
    const std::int64_t p = pack.p, N = pack.N, dim = p + 2 * N;
    using Triplet = Eigen::Triplet<double, int>;
    std::vector<Triplet> triplets;
    // X'R^-1 X summed by position; keys are (row << 32 | column) in 64 bits.
    std::unordered_map<std::uint64_t, double> xtx;
    // Many animals can hit the same pair of fixed effects, so these products are added up in the
    // map first and reach the triplet list once per position.
    if (weights) xtx.reserve(static_cast<std::size_t>(4 * pack.X.nonZeros() + 1024));
    std::size_t reserve = 0;
    if (weights) reserve += static_cast<std::size_t>(8 * pack.X.nonZeros()) + 4 * pack.used_animals.size();
    if (ginv) reserve += 4 * static_cast<std::size_t>(Ainv.nonZeros());
    triplets.reserve(reserve);
    if (weights) {
        for (const std::int32_t a : pack.used_animals) {
            const std::int32_t rows[2] = {pack.animal_rec1[static_cast<std::size_t>(a)],
                                          pack.animal_rec2[static_cast<std::size_t>(a)]};
            // The callback must run once per used animal, since the residual traces in
            // bivar_traces_by_selected_inverse add to a running sum inside it; a second call would
            // count the animal twice.
            const Eigen::Matrix2d w = weights(a, rows[0] >= 0, rows[1] >= 0).W;
            const int cols[2] = {static_cast<int>(p + a), static_cast<int>(p + N + a)};
            for (int s = 0; s < 2; ++s) {
                if (rows[s] < 0) continue;
                for (int t = 0; t < 2; ++t) {
                    if (rows[t] < 0) continue;
                    const double wst = w(s, t);
                    // Row s of X against column t of Z, in both triangles (the (t, s)
                    // pair adds the mirror of (s, t) of the other pair).
                    for (SpMatRow::InnerIterator i(pack.X, rows[s]); i; ++i) {
                        if (i.value() == 0.0) continue;
                        triplets.emplace_back(static_cast<int>(i.col()), cols[t], wst * i.value());
                        triplets.emplace_back(cols[t], static_cast<int>(i.col()), wst * i.value());
                        for (SpMatRow::InnerIterator j(pack.X, rows[t]); j; ++j) {
                            if (j.value() == 0.0) continue;
                            xtx[(static_cast<std::uint64_t>(i.col()) << 32) | static_cast<std::uint32_t>(j.col())] +=
                                wst * i.value() * j.value();
                        }
                    }
                    triplets.emplace_back(cols[s], cols[t], wst);
                }
            }
        }
        for (const auto& [key, total] : xtx)
            triplets.emplace_back(static_cast<int>(key >> 32), static_cast<int>(key & 0xffffffffu), total);
    }
    if (ginv) {
        const Eigen::Matrix2d& g = *ginv;
        for (Eigen::Index j = 0; j < Ainv.outerSize(); ++j)
            for (SpMat::InnerIterator it(Ainv, j); it; ++it) {
                const Eigen::Index r = it.row();
                if (r > j) continue;
                for (int s = 0; s < 2; ++s)
                    for (int t = 0; t < 2; ++t) {
                        const double v = g(s, t) * it.value();
                        triplets.emplace_back(static_cast<int>(p + s * N + r), static_cast<int>(p + t * N + j), v);
                        // An entry above the diagonal stands for its mirror as well, while a
                        // diagonal one must be added once only. With p = 3, N = 10, s = 0, t = 1,
                        // the entry (1, 4) goes to (4, 17) and (7, 14); the pass with s = 1, t = 0
                        // fills (14, 7) and (17, 4).
                        if (r != j)
                            triplets.emplace_back(static_cast<int>(p + s * N + j), static_cast<int>(p + t * N + r), v);
                    }
            }
    }
    SpMat C(dim, dim);
    // Duplicate positions are summed here, which is what joins the records' weights and the Ainv
    // terms on the same genetic positions.
    C.setFromTriplets(triplets.begin(), triplets.end());
    C.makeCompressed();
    return C;
}

}  // namespace detail

namespace {

using detail::bivar_W_times;

bool bivar_operator_and_factorize(const SpMat& Ainv, const DataPack2& pack, const RInvCache& cache,
                                  const Eigen::Matrix2d& ginv, CSolver& solver, bool with_logdet) {
    // The lambdas below each hold a copy of this shared pointer, so the operator lives as long as
    // the solver keeps any of them, past the return of this function.
    auto op = std::make_shared<const detail::BivarCOperator>(Ainv, solver.float32_copy_for(Ainv), pack, cache, ginv,
                                                             solver.pedigree_factor_for(Ainv));
    const VectorOperator product = [op](const Eigen::VectorXd& x, Eigen::VectorXd& y) { op->apply(x, y); };
    const BlockOperator block = [op](const Eigen::MatrixXd& x, Eigen::MatrixXd& y) { op->apply(x, y); };
    const BlockOperator precond = [op](const Eigen::MatrixXd& r, Eigen::MatrixXd& z) { op->precondition(r, z); };
    // Through the pedigree M = C less the records' part left after the fixed
    // effects' (a Schur complement of X'R^-1X in the records' Gram matrix, so
    // C - M is positive semidefinite): its spectrum starts at 1.
    solver.deflate_unit_solves = !op->preconditions_through_pedigree();
    solver.preconditioner_below_C = op->preconditions_through_pedigree();
    solver.preconditioner = op->preconditioner_name();
    const bool ok = solver.factorize_operator(static_cast<int>(op->size()), product, block, precond, op->diagonal(),
                                              with_logdet);
    solver.C_block_with_dots = [op](const Eigen::MatrixXd& x, Eigen::MatrixXd& y, Eigen::VectorXd& dots) {
        op->apply(x, y, dots);
    };
    // The block diagonal's preconditioner has no tiles to form its dots in;
    // block PCG's own pass over the rows is then the quicker.
    if (op->preconditions_through_pedigree())
        solver.preconditioner_with_dots = [op](const Eigen::MatrixXd& r, Eigen::MatrixXd& z, Eigen::VectorXd& dots) {
            op->precondition(r, z, dots);
        };
    return ok;
}

// The variances are tested one by one because a positive determinant alone is not enough: sa1 =
// -1, sa2 = -2, sa12 = 0 gives 2 but is negative definite. A NaN fails the comparisons and so
// returns false.
bool g0_positive_definite(const Params2& p) {
    return p.sa1 > 0.0 && p.sa2 > 0.0 && p.sa1 * p.sa2 - p.sa12 * p.sa12 > 0.0;
}

// One correlated pair: |cov| within 0.999 of sqrt(v1 v2) and the determinant
// kept above 1e-12 v1 v2; the determinant after it.
double limit_covariance(double v1, double v2, double& cov) {
    // With v1 = 4, v2 = 9 and cov = 7, h is 6, cov drops to 5.994 and the determinant becomes
    // about 0.072. For products below 1e-30 the floor makes h larger than sqrt(g), so the
    // correlation test can pass too large a covariance; the determinant test below then catches
    // it.
    const double g = v1 * v2, h = std::sqrt(std::max(g, 1e-30));
    if (std::abs(cov / h) > 0.999) cov = cov / h > 0.0 ? 0.999 * h : -0.999 * h;
    double det = g - cov * cov;
    if (det <= 1e-12 * g) {
        const double sign = cov < 0.0 ? -1.0 : 1.0;
        cov = sign * std::min(std::abs(cov), std::sqrt(std::max(g - 1e-12 * g, 0.0)));
        det = g - cov * cov;
    }
    return det;
}

}  // namespace

Eigen::VectorXd params2_vector(const Params2& q) {
    Eigen::VectorXd v(6);
    v << q.sa1, q.sa2, q.sa12, q.se1, q.se2, q.se12;
    return v;
}

Params2 params2_from_vector(const Eigen::VectorXd& v) {
    Params2 q;
    if (v.size() != 6) return q;
    q.sa1 = v(0);
    q.sa2 = v(1);
    q.sa12 = v(2);
    q.se1 = v(3);
    q.se2 = v(4);
    q.se12 = v(5);
    return q;
}

std::vector<double> params2_point(const Params2& q) { return {q.sa1, q.sa2, q.sa12, q.se1, q.se2, q.se12}; }

RInvCache make_Rinv_cache(double se1, double se2, double se12) {
    RInvCache c;
    c.se1 = se1;
    c.se2 = se2;
    c.se12 = se12;
    const double det = se1 * se2 - se12 * se12;
    // The negated comparisons also reject NaN inputs, which a plain <= 0 test would let through;
    // the finite test rejects an overflowing determinant. For 2, 3 and 1 the determinant is 5, so
    // logdet is about 1.609.
    if (!(se1 > 0.0) || !(se2 > 0.0) || !(det > 0.0) || !std::isfinite(det)) return c;
    c.Rinv << se2 / det, -se12 / det, -se12 / det, se1 / det;
    c.logdet = std::log(det);
    c.ok = true;
    return c;
}

// Works animal by animal, since R couples only records of the same animal. With R0 = [[2, 1], [1,
// 3]] and values 1 and 2, out is 0.2 and 0.6 and quad grows by 0.2 + 1.2 = 1.4. The cache must be
// ok, and out must not be the same vector as v, because it is zeroed before v is read.
void apply_Rinv_and_logdetR(const DataPack2& pack, const RInvCache& cache, const Eigen::VectorXd& v,
                            Eigen::VectorXd& out, double& logdetR, double& quad) {
    out = Eigen::VectorXd::Zero(pack.nobs);
    logdetR = 0.0;
    quad = 0.0;
    for (const std::int32_t a : pack.used_animals) {
        const std::int32_t i1 = pack.animal_rec1[static_cast<std::size_t>(a)];
        const std::int32_t i2 = pack.animal_rec2[static_cast<std::size_t>(a)];
        if (i1 >= 0 && i2 >= 0) {
            out(i1) = cache.Rinv(0, 0) * v(i1) + cache.Rinv(0, 1) * v(i2);
            out(i2) = cache.Rinv(1, 0) * v(i1) + cache.Rinv(1, 1) * v(i2);
            logdetR += cache.logdet;
            quad += out(i1) * v(i1) + out(i2) * v(i2);
        } else if (i1 >= 0) {
            out(i1) = v(i1) / cache.se1;
            logdetR += std::log(cache.se1);
            quad += out(i1) * v(i1);
        } else if (i2 >= 0) {
            out(i2) = v(i2) / cache.se2;
            logdetR += std::log(cache.se2);
            quad += out(i2) * v(i2);
        }
    }
}

void Wt_times_vec_bi(const DataPack2& pack, const Eigen::VectorXd& v, Eigen::VectorXd& out) {
    const std::int64_t p = pack.p, N = pack.N;
    out = Eigen::VectorXd::Zero(p + 2 * N);
    out.head(p) = pack.X.transpose() * v;
    for (std::int32_t r = 0; r < pack.nobs; ++r)
        out(p + pack.rec_trait[static_cast<std::size_t>(r)] * N + pack.rec_animal[static_cast<std::size_t>(r)]) += v(r);
}

SpMat assemble_C_bi(const SpMat& Ainv, const DataPack2& pack, const Params2& params) {
    const RInvCache cache = make_Rinv_cache(params.se1, params.se2, params.se12);
    const Eigen::Matrix2d ginv = detail::g0_inverse(params);
    return detail::assemble_bivar_system(
        Ainv, pack, [&cache](std::int32_t, bool has1, bool has2) { return detail::bivar_weights(cache, has1, has2); },
        &ginv);
}

bool build_C_and_factorize_bi(const SpMat& Ainv, const DataPack2& pack, const Params2& params, CSolver& solver,
                              bool with_logdet) {
    // The old set-up is cancelled before the checks, so parameters or shapes that are rejected
    // leave no remembered point from an earlier call.
    solver.setup_point.clear();
    solver.assemble_C = nullptr;
    solver.ok = false;
    const RInvCache cache = make_Rinv_cache(params.se1, params.se2, params.se12);
    if (!cache.ok || !g0_positive_definite(params) || !detail::bivar_shapes_agree(Ainv, pack)) return false;
    const Eigen::Matrix2d ginv = detail::g0_inverse(params);
    const bool pcg = solver.backend == MME_BACKEND_PCG;
    const bool ok = pcg ? bivar_operator_and_factorize(Ainv, pack, cache, ginv, solver, with_logdet)
                        : solver.factorize(assemble_C_bi(Ainv, pack, params));
    if (!ok) return false;
    // Recorded only after success, for the set_up_at tests in apply_P_bi and the score code. The
    // function stored next holds Ainv and pack by reference but params by value, so both objects
    // must outlive its use under either backend.
    solver.setup_point = params2_point(params);
    // Both backends: the fixed-effect report's Wald tests assemble C again.
    solver.assemble_C = [&Ainv, &pack, params] { return assemble_C_bi(Ainv, pack, params); };
    return true;
}

Eigen::VectorXd bivar_centring_effects(const DataPack2& pack) {
    Eigen::VectorXd b0 = Eigen::VectorXd::Zero(pack.p);
    if (pack.p <= 0 || pack.X.rows() != pack.nobs || pack.y.size() != pack.nobs) return b0;
    const SpMat XtX = SpMat(pack.X.transpose()) * pack.X;
    const Eigen::VectorXd Xty = pack.X.transpose() * pack.y;
    Eigen::ConjugateGradient<SpMat, Eigen::Lower | Eigen::Upper> cg;
    cg.setMaxIterations(std::max(200, 2 * static_cast<int>(pack.p)));
    cg.setTolerance(1e-10);
    cg.compute(XtX);
    const Eigen::VectorXd b = cg.solve(Xty);
    // Any b0 is exact; one that is not a number only centres nothing.
    if (b.allFinite()) b0 = b;
    return b0;
}

EvalRes2 eval_reml_bi(const SpMat& Ainv, const DataPack2& pack, const Params2& params, CSolver& solver, bool need_Py) {
    EvalRes2 res;
    if (!build_C_and_factorize_bi(Ainv, pack, params, solver, true)) return res;
    const RInvCache cache = make_Rinv_cache(params.se1, params.se2, params.se12);
    // The same centred y must feed both the right-hand side and the residual further down; mixing
    // it with pack.y would leave s and the residual belonging to different problems.
    const Eigen::VectorXd y = pack.y - pack.X * bivar_centring_effects(pack);
    Eigen::VectorXd r, rhs, s;
    double quad = 0.0;
    apply_Rinv_and_logdetR(pack, cache, y, r, res.logdetR, quad);
    Wt_times_vec_bi(pack, r, rhs);
    if (!solver.solve(rhs, s)) return res;
    // y'Py as the minimum of the MME objective, e'R^-1 e + a'(G0^-1 (x) Ainv) a:
    // an iterative solution's error enters to second order, not through the
    // cancellation of y'R^-1 y - s'rhs.
    const std::int64_t p = pack.p, N = pack.N;
    Eigen::VectorXd Re;
    double logdet_unused = 0.0, e_quad = 0.0;
    apply_Rinv_and_logdetR(pack, cache, y - bivar_W_times(pack, s), Re, logdet_unused, e_quad);
    const Eigen::VectorXd u1 = s.segment(p, N), u2 = s.segment(p + N, N);
    Eigen::VectorXd A1, A2;
    symmetric_sparse_matvec(Ainv, nullptr, u1, A1);
    symmetric_sparse_matvec(Ainv, nullptr, u2, A2);
    const Eigen::Matrix2d g = detail::g0_inverse(params);
    // The cross term is doubled because Ainv is symmetric, so u1'Ainv u2 equals u2'Ainv u1. With
    // u1'A1 = 4, u1'A2 = 1, u2'A2 = 5 and g = [[0.6, -0.2], [-0.2, 0.4]] the genetic part is 2.4 -
    // 0.4 + 2 = 4.
    res.yPy = e_quad + g(0, 0) * u1.dot(A1) + 2.0 * g(0, 1) * u1.dot(A2) + g(1, 1) * u2.dot(A2);
    res.logdetG = N * std::log(params.sa1 * params.sa2 - params.sa12 * params.sa12);
    const double logL = -0.5 * (res.logdetR + solver.logdet + res.yPy + res.logdetG);
    if (!std::isfinite(logL)) return res;
    res.logL = logL;
    // logL is already stored at this point, so a failed P y leaves a finite logL with ok false;
    // callers have to test ok.
    res.ok = need_Py ? apply_P_bi(pack, params, solver, y, res.Py) : true;
    return res;
}

bool apply_P_to_y_bi(const DataPack2& pack, const Params2& params, CSolver& solver, Eigen::VectorXd& Py) {
    return apply_P_bi(pack, params, solver, pack.y - pack.X * bivar_centring_effects(pack), Py);
}

bool apply_P_bi(const DataPack2& pack, const Params2& params, CSolver& solver, const Eigen::VectorXd& v,
                Eigen::VectorXd& out) {
    const RInvCache cache = make_Rinv_cache(params.se1, params.se2, params.se12);
    // Solving with the C of another parameter point would give a plausible but wrong projection,
    // so the call returns false here instead of rebuilding C.
    if (!cache.ok || !solver.set_up_at(params2_point(params))) return false;
    Eigen::VectorXd w, rhs, s, Rf;
    double logdetR = 0.0, quad = 0.0;
    apply_Rinv_and_logdetR(pack, cache, v, w, logdetR, quad);
    Wt_times_vec_bi(pack, w, rhs);
    if (!solver.solve(rhs, s)) return false;
    apply_Rinv_and_logdetR(pack, cache, bivar_W_times(pack, s), Rf, logdetR, quad);
    out = w - Rf;
    return out.allFinite();
}

Params2 enforce_pd_params2(Params2 q, double vy1, double vy2, double rel_floor) {
    const double fe1 = rel_floor * std::max(vy1, 1e-12), fe2 = rel_floor * std::max(vy2, 1e-12);
    // Written so that a NaN stays NaN (and is then not ok).
    const auto raise = [](double x, double f) { return x < f ? f : x; };
    // Variances are raised before the covariances are limited, because each limit is computed from
    // the raised variances. With vy1 = 100 and rel_floor = 1e-6, se1 is kept at 1e-4 or more and
    // sa1 at 1e-5 or more.
    q.sa1 = raise(q.sa1, 0.1 * fe1);
    q.sa2 = raise(q.sa2, 0.1 * fe2);
    q.se1 = raise(q.se1, fe1);
    q.se2 = raise(q.se2, fe2);
    const double det_g = limit_covariance(q.sa1, q.sa2, q.sa12);
    const double det_e = limit_covariance(q.se1, q.se2, q.se12);
    q.ok = det_g > 0.0 && det_e > 0.0;
    return q;
}

bool add_step_params2(const Params2& base, int k, double h, double vy1, double vy2, double rel_floor, Params2& out) {
    out = base;
    if (k < 0 || k > 5) return false;
    Eigen::VectorXd v = params2_vector(base);
    v(k) += h;
    out = enforce_pd_params2(params2_from_vector(v), vy1, vy2, rel_floor);
    return out.ok;
}

double bivar_params2_feasible_step_scale(const Params2& params, const Eigen::VectorXd& delta, double vy1,
                                         double vy2, double rel_floor) {
    if (delta.size() != 6) return 0.0;
    const double theta[4] = {params.sa1, params.sa2, params.se1, params.se2};
    const double step[4] = {delta(0), delta(1), delta(3), delta(4)};
    const double floors[4] = {std::max(0.1 * rel_floor * vy1, 1e-12), std::max(0.1 * rel_floor * vy2, 1e-12),
                              std::max(rel_floor * vy1, 1e-12), std::max(rel_floor * vy2, 1e-12)};
    double s = 1.0;
    for (int k = 0; k < 4; ++k) {
        // Steps that are zero, positive or NaN put no limit on the scale, which also keeps a zero
        // step out of the division below. A falling variance already at its floor stops the whole
        // step. With theta = 2, a floor near 0 and step = -4 the scale is about 0.98 * 2 / 4 =
        // 0.49.
        if (!(step[k] < 0.0)) continue;
        if (theta[k] - floors[k] <= 0.0) s = 0.0;
        else s = std::min(s, 0.98 * (floors[k] - theta[k]) / step[k]);
    }
    return std::clamp(s, 0.0, 1.0);
}

}  // namespace quennix
