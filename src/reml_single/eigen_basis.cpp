/*
 * Evaluates the REML likelihood, and for a full iteration also its score and AI matrix, in the
 * basis where V is diagonal. eval_reml_eig prices a trial pair with local storage and answers
 * false when it cannot, while EigenBasisIteration keeps its buffers and throws when the
 * factorisation fails. Both build C through scale_rows and factorise_C. Within evaluate the order
 * is fixed: weights, factor and Py first, then the diagonal of P, then the sums and AI entries
 * that read them.
 */
#include "reml_single/eigen_basis.h"

#include <cmath>

#include "core/errors.h"
#include "numerics/jitter.h"
#include "numerics/logdet.h"

namespace quennix {

namespace {

constexpr double BASIS_FIRST_RIDGE = 1e-8;
constexpr double BASIS_SECOND_RIDGE = 1e-6;  // added on top of the first
constexpr double SMALLEST_V_EIGENVALUE = 1e-12;
// Below this many entries of X~ a per-row loop is cheaper than waking the team.
constexpr Eigen::Index PARALLEL_MIN_ENTRIES = 1 << 15;

bool worth_threads(const RowMajorMatrixXd& Xrot) { return Xrot.size() >= PARALLEL_MIN_ENTRIES; }

// WX = diag(w) X~, one row per iteration of a static parallel loop.
void scale_rows(const RowMajorMatrixXd& Xrot, const Eigen::VectorXd& w, RowMajorMatrixXd& WX) {
    const Eigen::Index n = Xrot.rows();
    WX.resize(n, Xrot.cols());
#pragma omp parallel for schedule(static) if (worth_threads(Xrot))
    for (Eigen::Index i = 0; i < n; ++i) WX.row(i) = w[i] * Xrot.row(i);
}

// C = X~' W X~ with the 1e-8 ridge, factorised; on failure the further 1e-6
// ridge and one more try.
bool factorise_C(const RowMajorMatrixXd& Xrot, const RowMajorMatrixXd& WX, Eigen::MatrixXd& C,
                 Eigen::LDLT<Eigen::MatrixXd>& ldlt) {
    C.noalias() = Xrot.transpose() * WX;
    C.diagonal().array() += BASIS_FIRST_RIDGE;
    ldlt.compute(C);
    if (ldlt_factor_ok(ldlt)) return true;
    // The factorisation works on its own copy, so C still holds the first ridge and the total
    // becomes 1.01e-6. Later solves and the log-determinant belong to this ridged matrix.
    C.diagonal().array() += BASIS_SECOND_RIDGE;
    ldlt.compute(C);
    return ldlt_factor_ok(ldlt);
}

// Logs are summed instead of taking the log of a product, which would underflow: 1000 entries of
// 1e-4 multiply to 1e-4000. The entries must be positive.
double sum_log(const Eigen::VectorXd& d) {
    double s = 0.0;
    for (Eigen::Index i = 0; i < d.size(); ++i) s += std::log(d[i]);
    return s;
}

}  // namespace

bool eval_reml_eig(const EigenBasisData& data, double sigma_a2, double sigma_e2, double& logL) {
    // Written as negated comparisons so that NaN is refused too. A variance exactly on the floor
    // is accepted, so a component held there can still be evaluated.
    if (!(sigma_a2 >= data.floor) || !(sigma_e2 >= data.floor)) return false;
    const Eigen::Index n = data.lambda.size();
    Eigen::VectorXd d(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        d[i] = sigma_a2 * data.lambda[i] + sigma_e2;
        if (!(d[i] > 0.0)) return false;
    }
    const Eigen::VectorXd w = d.cwiseInverse();
    RowMajorMatrixXd WX;
    scale_rows(data.Xrot, w, WX);
    Eigen::MatrixXd C;
    Eigen::LDLT<Eigen::MatrixXd> ldlt;
    if (!factorise_C(data.Xrot, WX, C, ldlt)) return false;
    const Eigen::VectorXd beta = ldlt.solve(data.Xrot.transpose() * w.cwiseProduct(data.yrot));
    // P y is the weighted residual W (y - X beta), which avoids forming the n x n matrix P.
    const Eigen::VectorXd Py = w.cwiseProduct(data.yrot - data.Xrot * beta);
    logL = -0.5 * ((sum_log(d) + logDet_fast(ldlt)) + data.yrot.dot(Py));
    return true;
}

void eigen_basis_diag_P(const RowMajorMatrixXd& Xrot, const Eigen::VectorXd& w,
                        const Eigen::LDLT<Eigen::MatrixXd>& ldlt, Eigen::VectorXd& diagP) {
    const Eigen::Index n = Xrot.rows();
    diagP.resize(n);
    if (Xrot.cols() <= EIGEN_DIAG_P_PRECOMPUTE_MAX_P) {
        // M = C^-1 X~' (p x n), one multi-column solve.
        const Eigen::MatrixXd M = ldlt.solve(Xrot.transpose());
#pragma omp parallel for schedule(static) if (worth_threads(Xrot))
        for (Eigen::Index i = 0; i < n; ++i) {
            // The row's quadratic form x' C^-1 x; with w = 0.5 and m = 0.4 the diagonal entry is
            // 0.5 - 0.4 x 0.25 = 0.4.
            const double m = Xrot.row(i).dot(M.col(i));
            diagP[i] = w[i] - m * (w[i] * w[i]);
        }
    } else {
#pragma omp parallel for schedule(static) if (worth_threads(Xrot))
        for (Eigen::Index i = 0; i < n; ++i) {
            // One solve per row needs a single p-vector at a time, where the other branch stores p
            // x n numbers; the result is the same up to rounding.
            const Eigen::VectorXd s = ldlt.solve(Xrot.row(i).transpose());
            const double m = Xrot.row(i).dot(s);
            diagP[i] = w[i] - m * (w[i] * w[i]);
        }
    }
}

// The data are held by reference, so they must outlive this object and keep their dimensions.
// Construction only sizes the buffers.
EigenBasisIteration::EigenBasisIteration(const EigenBasisData& data)
    : data_(data),
      d_(data.lambda.size()),
      w_(data.lambda.size()),
      WX_(data.Xrot.rows(), data.Xrot.cols()),
      C_(data.Xrot.cols(), data.Xrot.cols()),
      Py_(data.lambda.size()),
      diagP_(data.lambda.size()),
      ones_(Eigen::VectorXd::Ones(data.lambda.size())),
      z1_(data.lambda.size()),
      z2_(data.Xrot.cols()),
      z3_(data.lambda.size()) {}

void EigenBasisIteration::refresh(double sigma_a2, double sigma_e2) {
    const Eigen::Index n = data_.lambda.size();
    for (Eigen::Index i = 0; i < n; ++i) {
        double d = sigma_a2 * data_.lambda[i] + sigma_e2;
        // The trial path refuses such an entry; here it is replaced so that the weight stays
        // finite, at 1e12.
        if (!(d > 0.0)) d = SMALLEST_V_EIGENVALUE;
        d_[i] = d;
        w_[i] = 1.0 / d;
    }
    scale_rows(data_.Xrot, w_, WX_);
    if (!factorise_C(data_.Xrot, WX_, C_, ldlt_)) throw NumericalFailure("LDLT failed for XtWX");
    // Has to come last, since apply_P reads the new weights and the new factor.
    Py_ = apply_P(data_.yrot);
}

// Computes W (v - X~ C^-1 X~' W v) from right to left, so only vectors are stored. The result is a
// new vector, which lets ai_entry feed one product into the next call although the work vectors
// are overwritten.
Eigen::VectorXd EigenBasisIteration::apply_P(const Eigen::VectorXd& v) {
    z1_.noalias() = w_.cwiseProduct(v);
    z2_.noalias() = data_.Xrot.transpose() * z1_;
    ldlt_.solveInPlace(z2_);
    z3_.noalias() = data_.Xrot * z2_;
    return (v - z3_).cwiseProduct(w_);
}

// Works from the right: Py times b, then P, then times a, then P again. Each entry thus costs two
// applications of P.
double EigenBasisIteration::ai_entry(const Eigen::VectorXd& a, const Eigen::VectorXd& b) {
    const Eigen::VectorXd t = Py_.cwiseProduct(b);
    const Eigen::VectorXd u = apply_P(t);
    const Eigen::VectorXd t2 = u.cwiseProduct(a);
    const Eigen::VectorXd u2 = apply_P(t2);
    return 0.5 * data_.yrot.dot(u2);
}

SpectralPoint EigenBasisIteration::evaluate(double sigma_a2, double sigma_e2) {
    refresh(sigma_a2, sigma_e2);
    eigen_basis_diag_P(data_.Xrot, w_, ldlt_, diagP_);

    const Eigen::Index n = data_.lambda.size();
    double log_det_V = 0.0, quad_a = 0.0, trace_a = 0.0, quad_e = 0.0, trace_e = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) {
        log_det_V += std::log(d_[i]);
        const double py2 = Py_[i] * Py_[i];
        // In this basis K is diag(lambda), so the lambda-weighted sums give y'PKPy and tr(PK); the
        // unweighted ones give the same quantities for the identity.
        quad_a += data_.lambda[i] * py2;
        trace_a += data_.lambda[i] * diagP_[i];
        quad_e += py2;
        trace_e += diagP_[i];
    }
    SpectralPoint point;
    point.logL = -0.5 * ((log_det_V + logDet_fast(ldlt_)) + data_.yrot.dot(Py_));
    // Each score is half of the quadratic form minus the trace: 5 and 3 give 1, and a positive
    // score means the likelihood rises with that variance.
    point.score << 0.5 * (quad_a - trace_a), 0.5 * (quad_e - trace_e);
    const double ai_aa = ai_entry(data_.lambda, data_.lambda);
    // The vector of ones stands for the identity, the derivative of V by sigma_e2, as lambda does
    // for sigma_a2. The AI matrix is symmetric, so this entry is computed once and used twice.
    const double ai_ae = ai_entry(data_.lambda, ones_);
    const double ai_ee = ai_entry(ones_, ones_);
    point.AI << ai_aa, ai_ae, ai_ae, ai_ee;
    return point;
}

}  // namespace quennix
