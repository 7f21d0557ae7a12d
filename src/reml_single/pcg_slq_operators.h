#pragma once
// The matrix-free pieces of the PCG-SLQ REML method, which never forms
// V = sa2 K + se2 I: products with the kinship in the method's precision, the
// V products and Jacobi preconditioners bound to a variance pair, and the
// records an evaluated pair leaves behind.
//
// Every operator binds its pair, Jacobi vector and kinship by reference and
// reads them when it is called, so an operator made once follows the pair as
// the method moves it and a trial never runs on a stale pair.
#include <Eigen/Dense>

#include <limits>

#include "numerics/linear_operator.h"
#include "reml_single/reml_enums.h"

namespace quennix {

// The kinship as the method multiplies it. A float K is used as given; a double
// K is multiplied in double, or, under compute precision float32, through a
// float copy made once here (the only copy of K the method ever makes).
class PcgSlqKinship {
public:
    explicit PcgSlqKinship(const Eigen::MatrixXf& K);
    PcgSlqKinship(const Eigen::MatrixXd& K, ComputePrecision precision);
    // The operators hold references to this object: no copies, no temporaries.
    PcgSlqKinship(const PcgSlqKinship&) = delete;
    PcgSlqKinship& operator=(const PcgSlqKinship&) = delete;
    explicit PcgSlqKinship(const Eigen::MatrixXf&&) = delete;
    PcgSlqKinship(const Eigen::MatrixXd&&, ComputePrecision) = delete;

    Eigen::Index n() const { return n_; }
    // True when the products run in single precision.
    bool single_precision() const { return float_K_ != nullptr; }
    // Y = K X (one pass over K for all columns), y = K x; operands in double.
    void multiply(const Eigen::MatrixXd& X, Eigen::MatrixXd& Y) const;
    void multiply(const Eigen::VectorXd& x, Eigen::VectorXd& y) const;
    // The diagonal of K in double (of the float copy when products run in float).
    Eigen::VectorXd diagonal() const;

private:
    Eigen::Index n_ = 0;
    const Eigen::MatrixXf* float_K_ = nullptr;
    const Eigen::MatrixXd* double_K_ = nullptr;
    Eigen::MatrixXf float_copy_;
};

struct VariancePair {
    double sa2 = 0.0;
    double se2 = 0.0;
};

// minv_i = 1 / (sa2 kdiag_i + se2), the Jacobi preconditioner of V at `pair`.
Eigen::VectorXd jacobi_inverse_diagonal(const Eigen::VectorXd& kdiag, const VariancePair& pair);

// y = K x.
VectorOperator make_K_op(const PcgSlqKinship& K);
// y = sa2 (K x) + se2 x, the pair read at call time; block form column by column.
VectorOperator make_V_op(const PcgSlqKinship& K, const VariancePair& pair);
BlockOperator make_V_block_op(const PcgSlqKinship& K, const VariancePair& pair);
// y_i = minv_i x_i, minv read at call time; block form column by column.
VectorOperator make_jacobi_V(const Eigen::VectorXd& minv);
BlockOperator make_jacobi_V_block(const Eigen::VectorXd& minv);

// The operators keep references: temporaries would dangle.
VectorOperator make_K_op(const PcgSlqKinship&&) = delete;
VectorOperator make_V_op(const PcgSlqKinship&, const VariancePair&&) = delete;
BlockOperator make_V_block_op(const PcgSlqKinship&, const VariancePair&&) = delete;
VectorOperator make_jacobi_V(const Eigen::VectorXd&&) = delete;
BlockOperator make_jacobi_V_block(const Eigen::VectorXd&&) = delete;

// One evaluated trial pair. After a failed evaluation VinvX and S may be
// filled while the vectors are empty.
struct PcgSlqTrial {
    bool ok = false;
    double logL = -std::numeric_limits<double>::infinity();
    Eigen::MatrixXd VinvX;   // V^-1 X, n x p
    Eigen::MatrixXd S;       // X' V^-1 X, with 1e-10 on its diagonal when the first factorisation failed
    Eigen::VectorXd Vinv_y;  // V^-1 y
    Eigen::VectorXd Py;      // V^-1 y - V^-1 X beta
    Eigen::VectorXd beta;    // S^-1 X' V^-1 y
};

// An evaluated pair the method stands on or moves to: the trial's pieces with
// the Cholesky factor of S.
struct PcgSlqPoint {
    VariancePair pair;
    double logL = -std::numeric_limits<double>::infinity();
    Eigen::MatrixXd VinvX;
    Eigen::MatrixXd S;
    Eigen::LLT<Eigen::MatrixXd> S_llt;
    Eigen::VectorXd Vinv_y;
    Eigen::VectorXd Py;
    Eigen::VectorXd beta;
};

// Makes an accepted trial the method's next point: the pair and logL, the
// trial's arrays moved in (the trial receives the point's former arrays) and S
// factorised again. Only called for a trial that evaluated ok, whose S (ridge
// included) has already factorised once.
void commit_trial(double sa2, double se2, PcgSlqTrial&& trial, PcgSlqPoint& next);

}  // namespace quennix
