#pragma once
// The dense two-trait animal model: y = [y1; y2], X = blockdiag(X1, X2),
// V = G0 (x) A + R0 (x) I_n with 2 x 2 genetic and residual covariances, fitted
// by REML over theta = (log vg1, log vg2, atanh rG, log ve1, log ve2, atanh rE),
// so every theta gives positive definite G0 and R0.
//
// Evaluations work on the traits as given; a fit divides each trait by its
// spread first (trait_scale.h), so its path through the tolerances is the same
// in any units, and reports in the traits' own units. Iteration tables go to
// the logger the model was given, when verbose.
#include <Eigen/Dense>

#include <limits>
#include <string>
#include <vector>

#include "core/run_log.h"

namespace quennix {

// The --var-method numbers of the dense two-trait fit.
enum BivarDenseREMLMethod : int {
    BIVAR_DIRECT = 1,
    BIVAR_CHOLESKY = 2,
    BIVAR_EIGEN = 3,
    BIVAR_LOWRANK = 4,
    BIVAR_PCG_SLQ = 5,
};

struct UnpackedParams {
    Eigen::Matrix2d G0 = Eigen::Matrix2d::Zero();
    Eigen::Matrix2d R0 = Eigen::Matrix2d::Zero();
    double vg1 = 0, vg2 = 0, covg = 0, ve1 = 0, ve2 = 0, cove = 0, rG = 0, rE = 0;
};

struct BivarREMLResult {
    std::vector<double> params = std::vector<double>(6, 0.0);     // vg1, vg2, covg, ve1, ve2, cove
    std::vector<double> params_se = std::vector<double>(6, 0.0);  // their standard errors
    std::string method;
    double rG = 0, rE = 0, rP = 0;
    double rP_raw = std::numeric_limits<double>::quiet_NaN();
    double rG_se = 0, rE_se = 0, rP_se = 0;
    double h2_1 = 0, h2_2 = 0, h2_1_se = 0, h2_2_se = 0;
    bool converged = false;
    int iterations = 0;
    double logL = -std::numeric_limits<double>::infinity();
};

// The labels the fit gives its result.
extern const char* const BIVAR_LABEL_DIRECT;    // "direct dense inverse AI-REML"
extern const char* const BIVAR_LABEL_CHOLESKY;  // "dense Cholesky AI-REML"
extern const char* const BIVAR_LABEL_LOWRANK;   // "low-rank dense approximation"
extern const char* const BIVAR_LABEL_PCG_SLQ;   // "PCG-SLQ requested; dense Cholesky AI-REML used"
extern const char* const BIVAR_LABEL_EIGEN;     // "eigen-decomposition"

class BivarREML {
public:
    struct BivarDenseEval {
        bool ok = false;
        double logL = -std::numeric_limits<double>::infinity();
        Eigen::VectorXd score = Eigen::VectorXd::Zero(6);
        Eigen::MatrixXd AI = Eigen::MatrixXd::Zero(6, 6);
    };

    // Throws std::invalid_argument "A (relationship matrix) must be provided.",
    // "y1 and y2 must have the same length.", "X1 and X2 must have n rows." or
    // "A (relationship matrix) must be n x n".
    BivarREML(const Eigen::VectorXd& y1, const Eigen::VectorXd& y2, const Eigen::MatrixXd& A,
              const Eigen::MatrixXd& X1, const Eigen::MatrixXd& X2, int max_iter, double tol, bool verbose,
              Logger* logger, BivarDenseREMLMethod method = BIVAR_CHOLESKY,
              const std::string& method_name = "cholesky", double lowrank_ratio = 0.95, int lowrank_max_rank = 800,
              int slq_probes = 48);
    BivarREML(const Eigen::VectorXd& y1, const Eigen::VectorXd& y2, const Eigen::MatrixXf& A,
              const Eigen::MatrixXd& X1, const Eigen::MatrixXd& X2, int max_iter, double tol, bool verbose,
              Logger* logger, BivarDenseREMLMethod method = BIVAR_CHOLESKY,
              const std::string& method_name = "cholesky", double lowrank_ratio = 0.95, int lowrank_max_rank = 800,
              int slq_probes = 48);

    Eigen::Index n() const { return n_; }
    const Eigen::MatrixXd& X() const { return X_; }
    Eigen::MatrixXd relationship_as_double() const;

    static UnpackedParams unpack(const Eigen::VectorXd& theta);
    static Eigen::VectorXd trans2orig(const Eigen::VectorXd& theta);
    static void ensurePD(Eigen::Matrix2d& M);
    // The start point: each trait's genetic and residual variance at half its
    // population variance (1e-6 when that is at most 2e-6), rG 0.1, rE 0.
    static Eigen::VectorXd initial_theta(const Eigen::VectorXd& y1, const Eigen::VectorXd& y2);
    // Delta-method standard errors from the sampling covariance of theta.
    static BivarREMLResult make_result_from_theta(const Eigen::VectorXd& theta, const Eigen::MatrixXd& cov_theta,
                                                  double logL, bool converged, int iterations,
                                                  const std::string& label);

    // logL = -0.5 (log|V| + log|X'V^-1X| + y'Py) at theta, with the score and
    // the average information over theta when asked. use_llt: Cholesky (else
    // a pivoted LDLT; a non-positive pivot fails the evaluation either way).
    // Never throws for numerical reasons: failure is ok = false.
    BivarDenseEval eval_full_dense_theta(const Eigen::VectorXd& theta, bool with_derivatives, bool use_llt) const;
    // The same on the eigendecomposition of A (no 2n x 2n matrix).
    BivarDenseEval eval_eigen_theta(const Eigen::VectorXd& theta, bool with_derivatives) const;

    // Fits by the model's method. Throws when no evaluation succeeds.
    BivarREMLResult fit() const;
    BivarREMLResult fit_full_dense(const std::string& label, bool use_llt) const;
    BivarREMLResult fit_eigen() const;
    BivarREMLResult fit_lowrank() const;

private:
    struct Rotated;  // the data rotated by the eigenvectors of A
    template <typename AMatrix>
    void init(const Eigen::VectorXd& y1, const Eigen::VectorXd& y2, const AMatrix& A, const Eigen::MatrixXd& X1,
              const Eigen::MatrixXd& X2);
    BivarDenseEval evaluate_dense(const Eigen::VectorXd& theta, const Eigen::VectorXd& y, bool with_derivatives,
                                  bool use_llt) const;
    BivarDenseEval evaluate_rotated(const Rotated& r, const Eigen::VectorXd& theta, bool with_derivatives) const;
    Rotated rotate(const Eigen::VectorXd& y1, const Eigen::VectorXd& y2) const;

    Eigen::VectorXd y1_, y2_, y_;
    Eigen::MatrixXd A_;
    Eigen::MatrixXf A_float_;
    bool A_is_float_ = false;
    Eigen::MatrixXd X1_, X2_, X_;
    Eigen::Index n_ = 0;
    int max_iter_ = 200;
    double tol_ = 1e-6;
    bool verbose_ = true;
    Logger* logger_ = nullptr;
    BivarDenseREMLMethod method_ = BIVAR_CHOLESKY;
    std::string method_name_ = "cholesky";
    double lowrank_ratio_ = 0.95;
    int lowrank_max_rank_ = 800;
    int slq_probes_ = 48;
};

}  // namespace quennix
