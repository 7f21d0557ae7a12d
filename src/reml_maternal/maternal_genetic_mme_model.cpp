/*
 * Turns a parameter point into the mixed-model equations C, hands them to a CSolver, and reads the
 * log-likelihood, products with P and the BLUP off solves with it. The log-likelihood and the BLUP
 * set C up first, as an assembled matrix or, under PCG, as an operator, and success leaves the
 * point recorded on the solver. The product with P sets nothing up: it relies on that record and
 * fails at another point, so a set-up at the same parameters must come before it. The step scale
 * needs no solver and works on the parameters alone.
 */
#include "reml_maternal/maternal_genetic_mme_model.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "mme/mme_repeat_model.h"
#include "reml_maternal/maternal_genetic_c_operator.h"

namespace quennix {

namespace {

// The point a CSolver set up by this model remembers.
std::vector<double> mg_point(const MaternalGeneticCovarianceParams& p) { return {p.sa2, p.sm2, p.sam, p.se2}; }

// G0^-1 = [[gaa, gam], [gam, gmm]].
struct MgInverse {
    double gaa, gam, gmm;
};

// det is passed in so that the caller can test it before the division; it must not be zero. With
// sa2 = 2, sm2 = 1 and sam = 0.5 it is 1.75, and the entries are 0.571, -0.286 and 1.143.
MgInverse mg_inverse(const MaternalGeneticCovarianceParams& p, double det) {
    return {p.sm2 / det, -p.sam / det, p.sa2 / det};
}

bool mg_operator_and_factorize(const SpMat& Ainv, const DataPackRepeat1& pack, double t, const MgInverse& g,
                               CSolver& solver, bool with_logdet) {
    // One product serves a whole block of columns (the block solves and the
    // Lanczos probes), a single vector being a block of one; so does the
    // preconditioner of every solve.
    const auto C = std::make_shared<const MaternalGeneticCOperator>(Ainv, solver.float32_copy_for(Ainv), pack, t,
                                                                    g.gaa, g.gam, g.gmm);
    // Each closure holds a share of C, so the operator outlives this function for as long as one
    // of them is kept.
    VectorOperator op = [C](const Eigen::VectorXd& x, Eigen::VectorXd& out) { C->apply(x, out); };
    BlockOperator block = [C](const Eigen::MatrixXd& X, Eigen::MatrixXd& out) { C->apply(X, out); };
    BlockOperator precond = [C](const Eigen::MatrixXd& R, Eigen::MatrixXd& Z) { C->precondition(R, Z); };
    return solver.factorize_operator(static_cast<int>(C->size()), std::move(op), std::move(block), std::move(precond),
                                     C->diagonal(), with_logdet);
}

}  // namespace

double maternal_genetic_corr_det(const MaternalGeneticCovarianceParams& params) {
    // Plain arithmetic: the build allows no fma library calls (slow without hardware FMA).
    return params.sa2 * params.sm2 - params.sam * params.sam;
}

Eigen::VectorXd sigma_from_params_maternal_genetic_corr(const MaternalGeneticCovarianceParams& params) {
    return maternal_genetic_sigma(params);
}

SpMat assemble_C_maternal_genetic_corr(const SpMat& Ainv, const DataPackRepeat1& pack,
                                       const MaternalGeneticCovarianceParams& params) {
    const std::int32_t p = pack.p, N = pack.N;
    // Nothing is tested here: the determinant and se2 must both be nonzero on entry.
    const MgInverse g = mg_inverse(params, maternal_genetic_corr_det(params));
    // The records' part W'W/se2 is the repeated-records model's with its random blocks left out.
    const SpMat records = assemble_C_repeat_uni(Ainv, pack, 1.0 / params.se2, 0.0, 0.0);
    using Triplet = Eigen::Triplet<double, int>;
    std::vector<Triplet> triplets;
    triplets.reserve(4 * static_cast<std::size_t>(Ainv.nonZeros()));
    for (Eigen::Index c = 0; c < Ainv.outerSize(); ++c)
        for (SpMat::InnerIterator it(Ainv, c); it; ++it) {
            // An entry of Ainv lands in four blocks, ad starting at p and am at p + N: with p = 2
            // and N = 3, entry (0, 1) goes to (2, 3), (2, 6), (5, 3) and (5, 6). The gam block is
            // written on both sides of the diagonal, so the sum is symmetric as long as Ainv
            // stores both triangles.
            const int r = static_cast<int>(it.row()), s = static_cast<int>(c);
            triplets.emplace_back(p + r, p + s, g.gaa * it.value());
            triplets.emplace_back(p + r, p + N + s, g.gam * it.value());
            triplets.emplace_back(p + N + r, p + s, g.gam * it.value());
            triplets.emplace_back(p + N + r, p + N + s, g.gmm * it.value());
        }
    SpMat genetic(records.rows(), records.cols());
    genetic.setFromTriplets(triplets.begin(), triplets.end());
    SpMat C = records + genetic;
    C.makeCompressed();
    return C;
}

bool build_C_and_factorize_maternal_genetic_corr(const SpMat& Ainv, const DataPackRepeat1& pack,
                                                 const MaternalGeneticCovarianceParams& params, CSolver& solver,
                                                 bool with_logdet) {
    const double det = maternal_genetic_corr_det(params);
    // The negated comparisons reject NaN too. They run before the solver is touched, so a rejected
    // point leaves an earlier set-up in force.
    if (!(det > 0.0) || !(params.se2 > 0.0) || !std::isfinite(params.sam) || !repeat_pack_shapes_agree(Ainv, pack))
        return false;
    // The old record goes first: should the factorisation fail, the solver must not pass for one
    // still set up at the earlier point.
    solver.setup_point.clear();
    solver.assemble_C = nullptr;
    const bool pcg = solver.backend == MME_BACKEND_PCG;
    const bool ok = pcg ? mg_operator_and_factorize(Ainv, pack, 1.0 / params.se2, mg_inverse(params, det), solver,
                                                    with_logdet)
                        : solver.factorize(assemble_C_maternal_genetic_corr(Ainv, pack, params));
    if (!ok) return false;
    // Recorded only after success. The closure below keeps params by value but Ainv and pack by
    // reference, so those two must live as long as it may be called.
    solver.setup_point = mg_point(params);
    // Both backends: the fixed-effect report's Wald tests assemble C again.
    solver.assemble_C = [&Ainv, &pack, params] { return assemble_C_maternal_genetic_corr(Ainv, pack, params); };
    return true;
}

EvalResMaternalGeneticCorr eval_reml_maternal_genetic_corr(const SpMat& Ainv, const DataPackRepeat1& pack,
                                                           const MaternalGeneticCovarianceParams& params,
                                                           CSolver& solver, bool need_Py) {
    EvalResMaternalGeneticCorr res;
    if (!build_C_and_factorize_maternal_genetic_corr(Ainv, pack, params, solver, true)) return res;
    const double det = maternal_genetic_corr_det(params);
    res.logdetR = pack.nobs * std::log(params.se2);
    // The dropped log|A| term does not depend on the parameters, so it changes neither the maximum
    // nor a difference of logL between two points.
    res.logdetG = pack.N * std::log(det);
    Eigen::VectorXd rhs, s;
    Wt_times_vec_repeat_uni(pack, pack.y / params.se2, rhs);
    if (!solver.solve(rhs, s)) return res;
    // y'Py = y'y/se2 - r's, taken as the minimum of the MME objective
    // e'e/se2 + u'(G0^-1 (x) Ainv)u: equal, but an iterative solution's error
    // enters to second order instead of through a cancellation when y has a large mean.
    const std::int32_t p = pack.p, N = pack.N;
    Eigen::VectorXd f;
    W_times_vec_repeat_uni(pack, s, f);
    // With both genetic vectors side by side, one product with Ainv serves all three quadratic
    // forms; the cross term counts twice because Ainv is symmetric. For the inverse worked out at
    // mg_inverse and forms 2 (direct), 1 (cross) and 3 (maternal), quad = (2 - 1 + 6) / 1.75 = 4.
    Eigen::MatrixXd U(N, 2);
    U.col(0) = s.segment(p, N);
    U.col(1) = s.segment(p + N, N);
    const Eigen::MatrixXd AU = Ainv * U;
    const MgInverse g = mg_inverse(params, det);
    const double quad = g.gaa * U.col(0).dot(AU.col(0)) + 2.0 * g.gam * U.col(0).dot(AU.col(1)) +
                        g.gmm * U.col(1).dot(AU.col(1));
    res.yPy = (pack.y - f).squaredNorm() / params.se2 + quad;
    const double logL = -0.5 * (res.logdetR + res.logdetG + (res.yPy + solver.logdet));
    // A failed result keeps logL at minus infinity, so it cannot win a comparison.
    if (!std::isfinite(logL)) return res;
    res.logL = logL;
    // P y = R^-1 y - R^-1 W C^-1 W' R^-1 y: the solve above is that of P y (as
    // apply_P_maternal_genetic_corr would run it again).
    if (need_Py) res.Py = pack.y / params.se2 - f / params.se2;
    res.ok = true;
    return res;
}

bool apply_P_maternal_genetic_corr(const DataPackRepeat1& pack, const MaternalGeneticCovarianceParams& params,
                                   CSolver& solver, const Eigen::VectorXd& v, Eigen::VectorXd& out) {
    // C set up at another point would give a P that does not belong to params.
    if (!solver.set_up_at(mg_point(params))) return false;
    const Eigen::VectorXd r = v / params.se2;
    Eigen::VectorXd rhs, s, f;
    Wt_times_vec_repeat_uni(pack, r, rhs);
    if (!solver.solve(rhs, s)) return false;
    W_times_vec_repeat_uni(pack, s, f);
    // v is not read once r is formed, so out may be the same vector as v; it is written only on
    // success.
    out = r - f / params.se2;
    return true;
}

double maternal_genetic_corr_feasible_step_scale(const MaternalGeneticCovarianceParams& params,
                                                 const Eigen::VectorXd& delta, double floor_var, double floor_res) {
    if (delta.size() != 4) return 0.0;
    double t = 1.0;
    // A variance may fall at most 95% of the way to its floor.
    const auto limit = [&t](double value, double step, double floor) {
        if (!(step < 0.0)) return true;
        // A variance already at or below its floor that would fall further stops the whole step,
        // not just its own part.
        if (value - floor <= 0.0) return false;
        // Numerator and step are both negative, so the quotient is positive: from 1 with floor 0.1
        // and step -1.8, t = 0.95 * 0.9 / 1.8 = 0.475, which ends at 0.145.
        t = std::min(t, 0.95 * (floor - value) / step);
        return true;
    };
    if (!limit(params.sa2, delta(0), floor_var) || !limit(params.sm2, delta(1), floor_var) ||
        !limit(params.se2, delta(3), floor_res))
        return 0.0;
    if (!(t > 0.0)) return 0.0;
    const double dsam = delta(2);
    if (dsam != 0.0) {
        // The room left for sam at the current variances. With sa2 = 4, sm2 = 1 and sam = 1.5 the
        // bound is 1.998 and the margin 0.498, so dsam = 1 allows t up to 0.473.
        const double margin = 0.999 * std::sqrt(std::max(params.sa2 * params.sm2, 1e-30)) - std::abs(params.sam);
        if (margin <= 0.0) {
            const bool inward = (params.sam > 0.0 && dsam < 0.0) || (params.sam < 0.0 && dsam > 0.0);
            if (!inward) return 0.0;
        } else {
            t = std::min(t, 0.95 * margin / std::abs(dsam));
        }
    }
    return std::clamp(t, 0.0, 1.0);
}

BLUPSolMaternalGeneticCorr solve_blup_maternal_genetic_corr(const SpMat& Ainv, const DataPackRepeat1& pack,
                                                            const MaternalGeneticCovarianceParams& params,
                                                            CSolver& solver) {
    BLUPSolMaternalGeneticCorr out;
    // The BLUP needs no log|C|, so PCG is spared estimating it.
    if (!build_C_and_factorize_maternal_genetic_corr(Ainv, pack, params, solver, false)) return out;
    Eigen::VectorXd rhs, s;
    Wt_times_vec_repeat_uni(pack, pack.y / params.se2, rhs);
    if (!solver.solve(rhs, s) || !s.allFinite()) return out;
    out.beta = s.head(pack.p);
    out.ebv_direct = s.segment(pack.p, pack.N);
    out.ebv_maternal = s.segment(pack.p + pack.N, pack.N);
    out.ok = true;
    return out;
}

}  // namespace quennix
