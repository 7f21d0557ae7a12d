/*
 * Evaluates the REML likelihood of the animal model and applies P and the variance derivatives to
 * vectors or blocks. A set-up hands the solver C either as an assembled matrix or as an operator,
 * and records the point on success. The likelihood sets C up itself when needed, whereas the
 * products with P refuse a C held at another point. The derivative products use a separate solver
 * for Ainv and leave C alone. In animal_rec a negative value marks an animal without a record.
 */
#include "mme/mme_uni_model.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "core/number_text.h"

namespace quennix {

namespace {

bool shapes_agree(const SpMat& Ainv, const DataPack1& data) {
    return Ainv.rows() == data.N && Ainv.cols() == data.N && data.X.rows() == data.nobs && data.X.cols() == data.p &&
           data.y.size() == data.nobs && static_cast<std::int64_t>(data.rec_animal.size()) == data.nobs;
}

bool assemble_and_factorize(const SpMat& Ainv, const DataPack1& data, const Params1& params, CSolver& C) {
    return C.factorize(assemble_C_uni(Ainv, data, 1.0 / params.se2, 1.0 / params.sa2));
}

bool operator_and_factorize(const SpMat& Ainv, const DataPack1& data, const Params1& params, CSolver& C,
                            bool estimate_logdet) {
    const int p = data.p, N = data.N;
    const double inv_se2 = 1.0 / params.se2, inv_sa2 = 1.0 / params.sa2;
    // The diagonal of C, gathered without assembling it. A covariate value of 3 with se2 = 2 adds
    // 9 * 0.5 = 4.5 to its own equation and 0.5 to the animal's.
    Eigen::VectorXd d = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(p) + N);
    for (std::int32_t a : data.used_animals) {
        const std::int32_t r = data.animal_rec[static_cast<std::size_t>(a)];
        if (r < 0) continue;
        for (SpMatRow::InnerIterator it(data.X, r); it; ++it) d(it.col()) += it.value() * it.value() * inv_se2;
        d(p + a) += inv_se2;
    }
    const Eigen::VectorXd ainv_diag = sparse_diag_vector(Ainv);
    for (int i = 0; i < N; ++i) d(p + i) += ainv_diag(i) * inv_sa2;

    const SpMatF* Af = C.float32_copy_for(Ainv);
    // Computes C x from right to left: t becomes (X b + Z u)/se2 on the records, W' takes it back
    // to the equations, and the relationship term is added last. Both inverses are captured by
    // value, so params need not outlive the operator.
    VectorOperator op = [&Ainv, Af, &data, p, N, inv_se2, inv_sa2](const Eigen::VectorXd& x, Eigen::VectorXd& out) {
        Eigen::VectorXd t = data.X * x.head(p);
        const auto u = x.segment(p, N);
        for (std::int32_t r = 0; r < data.nobs; ++r) t(r) += u(data.rec_animal[static_cast<std::size_t>(r)]);
        t *= inv_se2;
        // This call overwrites out, so the Ainv term has to be added after it.
        Wt_times_vec_uni(data, t, out);
        Eigen::VectorXd s;
        symmetric_sparse_matvec(Ainv, Af, Eigen::VectorXd(u), s);
        out.segment(p, N) += inv_sa2 * s;
    };
    return C.factorize_operator(p + N, std::move(op), d, estimate_logdet);
}

}  // namespace

std::vector<double> params1_point(const Params1& params) { return {params.sa2, params.se2}; }

SpMat assemble_C_uni(const SpMat& Ainv, const DataPack1& data, double inv_se2, double inv_sa2) {
    const int p = data.p;
    const std::int64_t n = static_cast<std::int64_t>(p) + data.N;
    using Triplet = Eigen::Triplet<double, int>;
    std::vector<Triplet> triplets;

    // X'X/se2, a pair of columns once however many records share it.
    std::unordered_map<std::uint64_t, double> xtx;
    xtx.reserve(static_cast<std::size_t>(4 * data.X.nonZeros() + 1024));
    for (std::int32_t a : data.used_animals) {
        const std::int32_t r = data.animal_rec[static_cast<std::size_t>(a)];
        if (r < 0) continue;
        // Visiting each ordered pair of columns fills both triangles. The key holds the row in its
        // upper 32 bits and the column in the lower ones, so pair (1, 2) is 4294967298.
        for (SpMatRow::InnerIterator i(data.X, r); i; ++i)
            for (SpMatRow::InnerIterator j(data.X, r); j; ++j) {
                const double v = (i.value() * inv_se2) * j.value();
                if (v != 0.0)
                    xtx[(static_cast<std::uint64_t>(i.col()) << 32) | static_cast<std::uint32_t>(j.col())] += v;
            }
    }
    triplets.reserve(xtx.size() + 2 * static_cast<std::size_t>(data.X.nonZeros()) + data.used_animals.size() +
                     (inv_sa2 != 0.0 ? static_cast<std::size_t>(Ainv.nonZeros()) : 0));
    for (const auto& [key, total] : xtx)
        if (total != 0.0)
            triplets.emplace_back(static_cast<int>(key >> 32), static_cast<int>(key & 0xffffffffu), total);
    for (std::int32_t a : data.used_animals) {
        const std::int32_t r = data.animal_rec[static_cast<std::size_t>(a)];
        if (r < 0) continue;
        for (SpMatRow::InnerIterator it(data.X, r); it; ++it) {
            triplets.emplace_back(static_cast<int>(it.col()), p + a, it.value() * inv_se2);
            triplets.emplace_back(p + a, static_cast<int>(it.col()), it.value() * inv_se2);
        }
        triplets.emplace_back(p + a, p + a, inv_se2);
    }
    // Entries are copied as stored, so C has both triangles only if Ainv has. Skipping the loop
    // also avoids storing explicit zeros on Ainv's pattern.
    if (inv_sa2 != 0.0)
        for (Eigen::Index j = 0; j < Ainv.outerSize(); ++j)
            for (SpMat::InnerIterator it(Ainv, j); it; ++it)
                triplets.emplace_back(p + static_cast<int>(it.row()), p + static_cast<int>(j), it.value() * inv_sa2);

    SpMat Cmat(n, n);
    // Triplets for one cell are summed, which merges the two terms of a recorded animal's
    // diagonal: se2 = 2, sa2 = 4 and an Ainv diagonal of 1.5 give 0.5 + 0.375 = 0.875.
    Cmat.setFromTriplets(triplets.begin(), triplets.end());
    Cmat.makeCompressed();
    return Cmat;
}


bool build_C_and_factorize_uni(const SpMat& Ainv, const DataPack1& data, const Params1& params, CSolver& C,
                               bool estimate_logdet) {
    // Cleared before anything can fail and filled only after success, so a failed attempt does not
    // leave the previous point on record.
    C.setup_point.clear();
    // Equation numbers are int elsewhere, hence the sum in 64 bits: p = 10 with N = 2147483647
    // would overflow an int and is turned down here.
    if (!shapes_agree(Ainv, data) || static_cast<std::int64_t>(data.p) + data.N > INT32_MAX) {
        C.ok = false;
        return false;
    }
    const bool pcg = C.backend == MME_BACKEND_PCG;
    const bool ok = pcg ? operator_and_factorize(Ainv, data, params, C, estimate_logdet)
                        : assemble_and_factorize(Ainv, data, params, C);
    if (!ok) return false;
    C.setup_point = params1_point(params);
    // Both backends: the fixed-effect report's Wald tests assemble C again.
    const double inv_se2 = 1.0 / params.se2, inv_sa2 = 1.0 / params.sa2;
    // The closure refers to Ainv and data, so under LDLT too they must outlive its later calls.
    C.assemble_C = [&Ainv, &data, inv_se2, inv_sa2] { return assemble_C_uni(Ainv, data, inv_se2, inv_sa2); };
    return true;
}

void Wt_times_vec_uni(const DataPack1& data, const Eigen::VectorXd& v, Eigen::VectorXd& out) {
    out = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(data.p) + data.N);
    out.head(data.p) = data.X.transpose() * v;
    // Z'v adds each record to its animal's equation: with p = 2, a record of animal 3 goes to
    // entry 5. Animals without a record keep 0.
    for (std::int32_t r = 0; r < data.nobs; ++r) out(data.p + data.rec_animal[static_cast<std::size_t>(r)]) += v(r);
}

EvalRes1 eval_reml_uni(const SpMat& Ainv, const DataPack1& data, const Params1& params, CSolver& C, bool want_Py) {
    EvalRes1 res;
    // A set-up at this very point with its log-determinant is the one a new set-up
    // would make (the factorisation and the probes are deterministic): a trial
    // point evaluated again with P y costs no second factorisation.
    const bool reuse = C.set_up_at(params1_point(params)) && C.logdet_ok;
    if (!reuse && !build_C_and_factorize_uni(Ainv, data, params, C, true)) return res;
    const double inv_se2 = 1.0 / params.se2;
    res.logdet_R = data.nobs * std::log(params.se2);
    Eigen::VectorXd rhs;
    Wt_times_vec_uni(data, data.y * inv_se2, rhs);
    Eigen::VectorXd sol;
    if (!C.solve(rhs, sol)) return res;
    // y'Py = y'y/se2 - sol'rhs, taken in its equal form e'e/se2 + u'Ainv u/sa2
    // (e = y - X b - Z u): the minimum of the MME objective, so an iterative
    // solution's error enters to second order instead of through the
    // cancellation of two large terms when y has a large mean.
    const Eigen::VectorXd u = sol.segment(data.p, data.N);
    Eigen::VectorXd e = data.y - data.X * sol.head(data.p);
    for (std::int32_t r = 0; r < data.nobs; ++r) e(r) -= u(data.rec_animal[static_cast<std::size_t>(r)]);
    Eigen::VectorXd Ainv_u;
    symmetric_sparse_matvec(Ainv, nullptr, u, Ainv_u);
    res.yPy = e.squaredNorm() * inv_se2 + u.dot(Ainv_u) / params.sa2;
    res.logdet_G = data.N * std::log(params.sa2);
    const double logL = -0.5 * (res.logdet_R + C.logdet + (res.yPy + res.logdet_G));
    if (!std::isfinite(logL)) return res;
    res.logL = logL;
    res.logL_mc_se = 0.5 * C.logdet_se;
    // P y takes a second solve with the same C. If that fails, ok is false although logL has been
    // filled, so callers must test ok.
    res.ok = want_Py ? apply_P_uni(data, params, C, data.y, res.Py) : true;
    return res;
}

bool apply_P_uni(const DataPack1& data, const Params1& params, CSolver& C, const Eigen::VectorXd& v,
                 Eigen::VectorXd& out) {
    // The factor 1/se2 below comes from params but the solve from C, so a mismatch would mix two
    // points in one product.
    if (!C.set_up_at(params1_point(params)))
        throw std::logic_error("P·v asked at sa2=" + detail::general_text(params.sa2, 17) +
                               ", se2=" + detail::general_text(params.se2, 17) +
                               " while the coefficient matrix is set up elsewhere");
    const double inv_se2 = 1.0 / params.se2;
    Eigen::VectorXd rhs;
    Wt_times_vec_uni(data, v * inv_se2, rhs);
    Eigen::VectorXd sol;
    if (!C.solve(rhs, sol)) return false;
    // w is W C^-1 W'v/se2, the part of v the model fits, and P v is the rest over se2. One
    // recorded animal with no fixed effect, Ainv = 1 and both variances 1 gives C = 2: v = 4
    // solves to 2, and out is 4 - 2 = 2.
    Eigen::VectorXd w = data.X * sol.head(data.p);
    for (std::int32_t r = 0; r < data.nobs; ++r) w(r) += sol(data.p + data.rec_animal[static_cast<std::size_t>(r)]);
    out = (v - w) * inv_se2;
    return true;
}

bool apply_dV_uni(const SparseInverseSolver& Asolver, const DataPack1& data, const Eigen::VectorXd& v, int k,
                  Eigen::VectorXd& out) {
    // Cleared before v is read, so out and v must be different vectors.
    out = Eigen::VectorXd::Zero(data.nobs);
    if (k == 1) {
        out = v;
        return true;
    }
    Eigen::VectorXd t = Eigen::VectorXd::Zero(data.N);
    for (std::int32_t a : data.used_animals) {
        const std::int32_t r = data.animal_rec[static_cast<std::size_t>(a)];
        // Assigned, not summed: this equals Z'v only with at most one record per animal.
        // Unrecorded animals stay 0 yet take part in the solve, since relationships run through
        // them.
        if (r >= 0) t(a) = v(r);
    }
    Eigen::VectorXd s;
    // Solving Ainv s = t yields A t without forming A. Two recorded animals with relationship 0.5
    // and diagonal 1 turn v = (2, 0) into (2, 1). On failure out holds zeros, not a result.
    if (!Asolver.solve(t, s)) return false;
    for (std::int32_t a : data.used_animals) {
        const std::int32_t r = data.animal_rec[static_cast<std::size_t>(a)];
        if (r >= 0) out(r) = s(a);
    }
    return true;
}

void Wt_times_block_uni(const DataPack1& data, const Eigen::MatrixXd& V, Eigen::MatrixXd& out) {
    out = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(data.p) + data.N, V.cols());
    out.topRows(data.p) = data.X.transpose() * V;
    for (std::int32_t r = 0; r < data.nobs; ++r)
        out.row(data.p + data.rec_animal[static_cast<std::size_t>(r)]) += V.row(r);
}

bool apply_P_uni_block(const DataPack1& data, const Params1& params, CSolver& C, const Eigen::MatrixXd& V,
                       Eigen::MatrixXd& out) {
    if (!C.set_up_at(params1_point(params)))
        throw std::logic_error("P·V asked at sa2=" + detail::general_text(params.sa2, 17) +
                               ", se2=" + detail::general_text(params.se2, 17) +
                               " while the coefficient matrix is set up elsewhere");
    const double inv_se2 = 1.0 / params.se2;
    Eigen::MatrixXd rhs, sol;
    Wt_times_block_uni(data, V * inv_se2, rhs);
    // One solve covers the columns together, and its failure fails the whole block with out left
    // unassigned.
    if (!C.solve(rhs, sol)) return false;
    Eigen::MatrixXd w = data.X * sol.topRows(data.p);
    for (std::int32_t r = 0; r < data.nobs; ++r) w.row(r) += sol.row(data.p + data.rec_animal[static_cast<std::size_t>(r)]);
    out = (V - w) * inv_se2;
    return true;
}

bool apply_dV_uni_block(const SparseInverseSolver& Asolver, const DataPack1& data, const Eigen::MatrixXd& V, int k,
                        Eigen::MatrixXd& out) {
    if (k == 1) {
        out = V;
        return true;
    }
    out = Eigen::MatrixXd::Zero(data.nobs, V.cols());
    // T has a row per animal and V one per record, so rows move to animal order here and back to
    // record order after the solve.
    Eigen::MatrixXd T = Eigen::MatrixXd::Zero(data.N, V.cols());
    for (std::int32_t a : data.used_animals) {
        const std::int32_t r = data.animal_rec[static_cast<std::size_t>(a)];
        if (r >= 0) T.row(a) = V.row(r);
    }
    Eigen::MatrixXd S;
    if (!Asolver.solve(T, S)) return false;
    for (std::int32_t a : data.used_animals) {
        const std::int32_t r = data.animal_rec[static_cast<std::size_t>(a)];
        if (r >= 0) out.row(r) = S.row(a);
    }
    return true;
}

}  // namespace quennix
