#include "reml_single/lowrank_model.h"

#include <cmath>

#include "core/errors.h"
#include "numerics/jitter.h"

namespace quennix {

namespace {

constexpr double LOWRANK_FIRST_RIDGE = 1e-8;
constexpr double LOWRANK_SECOND_RIDGE = 1e-6;  // added on top of the first
constexpr double SMALLEST_C0 = 1e-12;
constexpr double LOWRANK_PIVOT_FLOOR = 1e-16;
const double LOG_PIVOT_FLOOR = std::log(LOWRANK_PIVOT_FLOOR);

// V's inverse eigenvalues along U: 1 / (c0 + d_i), or 1 / c0 where d_i is not
// positive (as the Woodbury weights treat it).
Eigen::VectorXd inverse_eigenvalues(const Eigen::VectorXd& d, double c0) {
    Eigen::VectorXd g(d.size());
    for (Eigen::Index i = 0; i < d.size(); ++i) g[i] = d[i] > 0.0 ? 1.0 / (c0 + d[i]) : 1.0 / c0;
    return g;
}

// V^-1 B = U diag(g) U'B + (1/c0) (B - U U'B) for a block of columns: each
// direction of U by its own eigenvalue, so that a c0 near zero (h2 near 1 at
// full rank) costs no precision through the cancellation of the Woodbury form
// (1/c0) B - (1/c0)^2 U diag(w) U'B; the complement of U, empty when U spans
// every direction, by 1/c0.
Eigen::MatrixXd apply_Vinv_block(const Eigen::MatrixXd& U, const Eigen::VectorXd& g, double inv_c0,
                                 const Eigen::MatrixXd& B) {
    const Eigen::MatrixXd UtB = U.transpose() * B;
    Eigen::MatrixXd out = U * (g.asDiagonal() * UtB);
    if (U.cols() < U.rows()) out.noalias() += inv_c0 * (B - U * UtB);
    return out;
}

// X'V^-1X with the 1e-8 ridge, factorised; on failure the further 1e-6 ridge
// and one more try.
bool factorise_C(const Eigen::MatrixXd& X, const Eigen::MatrixXd& W, Eigen::LDLT<Eigen::MatrixXd>& ldlt) {
    Eigen::MatrixXd C = X.transpose() * W;
    C.diagonal().array() += LOWRANK_FIRST_RIDGE;
    ldlt.compute(C);
    if (ldlt_factor_ok(ldlt)) return true;
    C.diagonal().array() += LOWRANK_SECOND_RIDGE;
    ldlt.compute(C);
    return ldlt_factor_ok(ldlt);
}

double log_det_C(const Eigen::LDLT<Eigen::MatrixXd>& ldlt) {
    const Eigen::VectorXd D = ldlt.vectorD();
    double s = 0.0;
    for (Eigen::Index m = 0; m < D.size(); ++m) s += std::log(std::max(std::abs(D[m]), LOWRANK_PIVOT_FLOOR));
    return s;
}

}  // namespace

bool eval_reml_lowrank(const LowRankData& data, double sigma_a2, double sigma_e2, double& logL) {
    if (!(sigma_e2 >= data.floor) || !(sigma_a2 >= data.floor)) return false;
    const Eigen::MatrixXd& U = *data.U;
    const Eigen::VectorXd& lambda = *data.lambda;
    const Eigen::MatrixXd& X = *data.X;
    const Eigen::VectorXd& y = *data.y;
    const Eigen::VectorXd d = sigma_a2 * lambda;
    const double c0 = sigma_a2 * data.r + sigma_e2;
    if (!(c0 >= data.floor)) return false;
    const Eigen::Index n = U.rows(), k = U.cols();

    // ln|V|, refusing a direction whose eigenvalue of V is not positive.
    double S = 0.0;
    for (Eigen::Index i = 0; i < k; ++i) {
        const double v = c0 + d[i];
        if (!(v > 0.0)) return false;
        S += std::log(v);
    }
    const double log_det_V = static_cast<double>(n - k) * std::log(c0) + S;

    const double inv_c0 = 1.0 / c0;
    const Eigen::VectorXd g = inverse_eigenvalues(d, c0);
    const Eigen::MatrixXd W = apply_Vinv_block(U, g, inv_c0, X);
    Eigen::LDLT<Eigen::MatrixXd> ldlt;
    if (!factorise_C(X, W, ldlt)) return false;
    const Eigen::VectorXd Vinv_y = apply_Vinv_block(U, g, inv_c0, y);
    const Eigen::VectorXd beta = ldlt.solve(X.transpose() * Vinv_y);
    const Eigen::VectorXd Py = Vinv_y - W * beta;
    logL = -0.5 * ((y.dot(Py) + log_det_C(ldlt)) + log_det_V);
    return true;
}

LowRankIteration::LowRankIteration(const LowRankData& data)
    : data_(data), UtU_(data.U->transpose() * *data.U) {}

void LowRankIteration::apply_Vinv(const Eigen::VectorXd& v, Eigen::VectorXd& out) {
    out = apply_Vinv_block(*data_.U, g_, inv_c0_, v);
}

Eigen::VectorXd LowRankIteration::apply_K(const Eigen::VectorXd& v) const {
    const Eigen::MatrixXd& U = *data_.U;
    const Eigen::VectorXd s = data_.lambda->cwiseProduct(U.transpose() * v);
    Eigen::VectorXd result = U * s;
    if (data_.r != 0.0 && !std::isnan(data_.r)) result += data_.r * v;
    return result;
}

Eigen::VectorXd LowRankIteration::apply_P(const Eigen::VectorXd& v) {
    Eigen::VectorXd t;
    apply_Vinv(v, t);
    const Eigen::VectorXd s = Cinv_ * (data_.X->transpose() * t);
    t.noalias() -= W_ * s;
    return t;
}

SpectralPoint LowRankIteration::evaluate(double sigma_a2, double sigma_e2) {
    const Eigen::MatrixXd& U = *data_.U;
    const Eigen::VectorXd& lambda = *data_.lambda;
    const Eigen::MatrixXd& X = *data_.X;
    const Eigen::VectorXd& y = *data_.y;
    const Eigen::Index n = U.rows(), k = U.cols(), p = X.cols();
    const double r = data_.r;

    // The spectrum at this point.
    const Eigen::VectorXd d = sigma_a2 * lambda;
    double c0 = sigma_a2 * r + sigma_e2;
    if (!(c0 > 0.0)) c0 = SMALLEST_C0;
    inv_c0_ = 1.0 / c0;
    g_ = inverse_eigenvalues(d, c0);
    const bool complement = k < n;  // directions outside U, with eigenvalue c0

    // W = V^-1 X, the ridged C = X'W and its inverse.
    W_ = apply_Vinv_block(U, g_, inv_c0_, X);
    Eigen::LDLT<Eigen::MatrixXd> ldlt;
    if (!factorise_C(X, W_, ldlt)) throw NumericalFailure("LDLT(XtVinvX) failed");
    Cinv_ = ldlt.solve(Eigen::MatrixXd::Identity(p, p));

    Eigen::VectorXd Vinv_y;
    apply_Vinv(y, Vinv_y);
    const Eigen::VectorXd beta = Cinv_ * (X.transpose() * Vinv_y);
    const Eigen::VectorXd Py = Vinv_y - W_ * beta;

    // diag(P) = diag(V^-1) - rows of W times columns of M = C^-1 W'.
    const Eigen::MatrixXd M = Cinv_ * W_.transpose();
    // diag(V^-1)_j = sum_i g_i U_ji^2 + (1 - sum_i U_ji^2) / c0, column by column.
    Eigen::VectorXd ugu = Eigen::VectorXd::Zero(n), uu = Eigen::VectorXd::Zero(n);
    for (Eigen::Index i = 0; i < k; ++i) {
        ugu += g_[i] * U.col(i).cwiseAbs2();
        uu += U.col(i).cwiseAbs2();
    }
    double trace_P = 0.0;
    for (Eigen::Index j = 0; j < n; ++j)
        trace_P += ugu[j] + (complement ? inv_c0_ * (1.0 - uu[j]) : 0.0) - W_.row(j).dot(M.col(j));

    // ln|V| and ln|C|; a non-positive eigenvalue of V enters as ln 1e-16.
    double S = 0.0;
    for (Eigen::Index i = 0; i < k; ++i) {
        const double v = c0 + d[i];
        S += v > 0.0 ? std::log(v) : LOG_PIVOT_FLOOR;
    }
    const double yPy = y.dot(Py);
    const double yPPy = Py.dot(Py);

    // tr(P K~) = r tr(P) + sum_i lambda_i u_i'P u_i with P u_i = V^-1 u_i - W C^-1 X'V^-1 u_i.
    // u_i'V^-1u_i = sum_l g_l (U'U)_li^2 + ((U'U)_ii - |(U'U)_i|^2) / c0 needs only U'U,
    // and X'V^-1U = W'U.
    const Eigen::MatrixXd XtVinvU = W_.transpose() * U;  // p x k
    const Eigen::MatrixXd CinvXtVinvU = Cinv_ * XtVinvU;
    double trace_PK = r * trace_P;
    for (Eigen::Index i = 0; i < k; ++i) {
        double uVu = UtU_.col(i).cwiseAbs2().dot(g_);
        if (complement) uVu += inv_c0_ * (UtU_(i, i) - UtU_.col(i).squaredNorm());
        const double correction = XtVinvU.col(i).dot(CinvXtVinvU.col(i));
        trace_PK += lambda[i] * (uVu - correction);
    }
    const Eigen::VectorXd UtPy = U.transpose() * Py;
    double yPKPy = r * yPPy;
    for (Eigen::Index i = 0; i < k; ++i) yPKPy += lambda[i] * UtPy[i] * UtPy[i];

    SpectralPoint point;
    point.score << 0.5 * (yPKPy - trace_PK), 0.5 * (yPPy - trace_P);

    // AI from exact operator products.
    const Eigen::VectorXd t2 = apply_P(apply_K(Py));
    const Eigen::VectorXd t4 = apply_P(apply_K(t2));
    const Eigen::VectorXd t5 = apply_P(Py);
    const Eigen::VectorXd t7 = apply_P(apply_K(t5));
    const Eigen::VectorXd t9 = apply_P(t5);
    const double ai_ae = 0.5 * y.dot(t7);
    point.AI << 0.5 * y.dot(t4), ai_ae, ai_ae, 0.5 * y.dot(t9);

    point.logL = -0.5 * (log_det_C(ldlt) + yPy + static_cast<double>(n - k) * std::log(c0) + S);
    return point;
}

}  // namespace quennix
