#pragma once
// REML in the eigenbasis of the kinship: after K = U diag(lambda) U', the
// rotated response U'y and design U'X see V = sigma_a2 K + sigma_e2 I as the
// diagonal diag(sigma_a2 lambda + sigma_e2), so every quantity of an iteration
// costs O(n p^2) instead of O(n^3). P is never formed; it is applied through
// the p x p matrix C = X~' W X~ and its LDLT factor.
#include <Eigen/Dense>

#include "reml_single/spectral_scheme.h"

namespace quennix {

using RowMajorMatrixXd = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// The fixed data of one fit: eigenvalues (negative ones already set to 0),
// the rotated design (row-major, so the per-row loops read contiguous memory)
// and the rotated response, with the method's variance floor.
struct EigenBasisData {
    double floor = 0.0;
    Eigen::VectorXd lambda;
    RowMajorMatrixXd Xrot;
    Eigen::VectorXd yrot;
};

// The REML log-likelihood (no constant term) at a trial pair. Refuses the
// pair (false, logL untouched) when a component is not above the floor, a
// diagonal entry of V is not positive, or X~' V^-1 X~ cannot be factorised
// even with its second ridge. Keeps nothing between calls.
bool eval_reml_eig(const EigenBasisData& data, double sigma_a2, double sigma_e2, double& logL);

// The method's working set at its current point. evaluate() refreshes it;
// apply_P and ai_entry are valid only after that and share work vectors, so
// calls must not overlap.
class EigenBasisIteration {
public:
    explicit EigenBasisIteration(const EigenBasisData& data);

    // Log-likelihood, score and AI at (sigma_a2, sigma_e2). A diagonal entry of
    // V that is not positive is taken as 1e-12. Throws NumericalFailure
    // "LDLT failed for XtWX" when C cannot be factorised.
    SpectralPoint evaluate(double sigma_a2, double sigma_e2);

    // P v at the current point.
    Eigen::VectorXd apply_P(const Eigen::VectorXd& v);
    // 0.5 y~' P diag(a) P diag(b) P y~ at the current point.
    double ai_entry(const Eigen::VectorXd& a, const Eigen::VectorXd& b);

    const Eigen::VectorXd& P_y() const { return Py_; }
    const Eigen::VectorXd& diag_P() const { return diagP_; }

private:
    void refresh(double sigma_a2, double sigma_e2);
    void compute_diag_P();

    const EigenBasisData& data_;
    Eigen::VectorXd d_, w_;  // eigenvalues of V and their reciprocals
    RowMajorMatrixXd WX_;
    Eigen::MatrixXd C_;
    Eigen::LDLT<Eigen::MatrixXd> ldlt_;
    Eigen::VectorXd Py_, diagP_, ones_;
    Eigen::VectorXd z1_, z2_, z3_;  // work vectors of apply_P
};

// Above this many fixed-effect columns the diagonal of P is formed by one
// p x p solve per row instead of from the p x n matrix C^-1 X~'.
constexpr Eigen::Index EIGEN_DIAG_P_PRECOMPUTE_MAX_P = 128;

// diag(P)_i = w_i - w_i^2 x~_i' C^-1 x~_i over the rows, in parallel; the
// variant is chosen by the column count. Exposed for its test.
void eigen_basis_diag_P(const RowMajorMatrixXd& Xrot, const Eigen::VectorXd& w,
                        const Eigen::LDLT<Eigen::MatrixXd>& ldlt, Eigen::VectorXd& diagP);

}  // namespace quennix
