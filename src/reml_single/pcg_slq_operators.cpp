/*
 * Wraps the dense kinship as a linear operator and builds from it the V products and the diagonal
 * preconditioner that the PCG solver calls. Products run in float or double depending on how the
 * kinship was constructed, while operands and results are double throughout. The factories return
 * closures that refer to their arguments and do not copy them. An accepted trial is turned into
 * the next point here too.
 */
#include "reml_single/pcg_slq_operators.h"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "numerics/fma_clones.h"
#include "numerics/kernel_products.h"

namespace quennix {

namespace {

// out = sa2 t + se2 x with t = K x already in `out`: one multiply-add per entry.
template <typename Dense>
QUENNIX_FMA_CLONES void finish_V_product(const VariancePair& pair, const Dense& x, Dense& out) {
    const double a = pair.sa2, e = pair.se2;
    const Eigen::Index size = x.size();
    const double* xs = x.data();
    double* o = out.data();
    // Overwrites K x in place, so xs must not be the same storage as o. One loop over size()
    // entries serves a vector and a whole block. With a = 2, e = 1, x = 3 and K x = 5 the entry
    // becomes 13.
    for (Eigen::Index i = 0; i < size; ++i) o[i] = e * xs[i] + a * o[i];
}

template <typename Dense>
void V_product(const PcgSlqKinship& K, const VariancePair& pair, const Dense& x, Dense& out) {
    // Writing K x into the operand would destroy the x that the se2 term still needs, so the
    // result is built in a temporary and moved over.
    if (&x == &out) {  // the product needs its operand intact
        Dense t;
        K.multiply(x, t);
        finish_V_product(pair, x, t);
        out = std::move(t);
        return;
    }
    K.multiply(x, out);
    finish_V_product(pair, x, out);
}

void require_rows(Eigen::Index rows, Eigen::Index n, const char* who) {
    if (rows != n) throw std::logic_error(std::string(who) + ": operand length differs from the kinship order");
}

}  // namespace

// Stores only the address, so the matrix must outlive this object.
PcgSlqKinship::PcgSlqKinship(const Eigen::MatrixXf& K) : n_(K.rows()), float_K_(&K) {}

PcgSlqKinship::PcgSlqKinship(const Eigen::MatrixXd& K, ComputePrecision precision) : n_(K.rows()) {
    if (precision == PRECISION_FLOAT32) {
        // The float copy is owned here and float_K_ points at that member, so K itself is no
        // longer needed after construction. In double precision K is referenced and must stay
        // alive.
        float_copy_ = K.cast<float>();
        float_K_ = &float_copy_;
    } else {
        double_K_ = &K;
    }
}

void PcgSlqKinship::multiply(const Eigen::MatrixXd& X, Eigen::MatrixXd& Y) const {
    require_rows(X.rows(), n_, "K product");
    // A non-null float_K_ decides the precision; double_K_ is dereferenced only when it is null.
    if (float_K_ != nullptr) {
        dense_kernel_matmat(*float_K_, X, Y);
    } else {
        dense_kernel_matmat(*double_K_, X, Y);
    }
}

void PcgSlqKinship::multiply(const Eigen::VectorXd& x, Eigen::VectorXd& y) const {
    require_rows(x.size(), n_, "K product");
    if (float_K_ != nullptr) {
        dense_kernel_matvec(*float_K_, x, y);
    } else {
        dense_kernel_matvec(*double_K_, x, y);
    }
}

Eigen::VectorXd PcgSlqKinship::diagonal() const {
    if (float_K_ != nullptr) return dense_kernel_diag_double(*float_K_);
    return double_K_->diagonal();
}

Eigen::VectorXd jacobi_inverse_diagonal(const Eigen::VectorXd& kdiag, const VariancePair& pair) {
    // Inverts the diagonal of V without forming V: a kinship diagonal of 1.5 at sa2 = 2 and se2 =
    // 1 gives 1/4. The sum must not be zero.
    return (pair.sa2 * kdiag.array() + pair.se2).inverse().matrix();
}

VectorOperator make_K_op(const PcgSlqKinship& K) {
    return [&K](const Eigen::VectorXd& x, Eigen::VectorXd& y) { K.multiply(x, y); };
}

VectorOperator make_V_op(const PcgSlqKinship& K, const VariancePair& pair) {
    return [&K, &pair](const Eigen::VectorXd& x, Eigen::VectorXd& y) { V_product(K, pair, x, y); };
}

BlockOperator make_V_block_op(const PcgSlqKinship& K, const VariancePair& pair) {
    // Both K and pair are captured by reference, so they must outlive the operator, and a later
    // change to pair changes its products.
    return [&K, &pair](const Eigen::MatrixXd& X, Eigen::MatrixXd& Y) { V_product(K, pair, X, Y); };
}

VectorOperator make_jacobi_V(const Eigen::VectorXd& minv) {
    return [&minv](const Eigen::VectorXd& x, Eigen::VectorXd& y) {
        require_rows(x.size(), minv.size(), "Jacobi product");
        y = minv.cwiseProduct(x);
    };
}

BlockOperator make_jacobi_V_block(const Eigen::VectorXd& minv) {
    // Holds minv by reference; a temporary passed in would be gone before the first product.
    return [&minv](const Eigen::MatrixXd& X, Eigen::MatrixXd& Y) {
        require_rows(X.rows(), minv.size(), "Jacobi product");
        Y = minv.asDiagonal() * X;
    };
}

// Swaps the buffers instead of copying them, so the trial is left with the old contents of next
// and must not be read as a result afterwards.
void commit_trial(double sa2, double se2, PcgSlqTrial&& trial, PcgSlqPoint& next) {
    next.pair = {sa2, se2};
    next.logL = trial.logL;
    next.VinvX.swap(trial.VinvX);
    next.S.swap(trial.S);
    next.Vinv_y.swap(trial.Vinv_y);
    next.Py.swap(trial.Py);
    next.beta.swap(trial.beta);
    // The trial carries S but no factor, so it is rebuilt here. S already includes the ridge if
    // one was needed, so the factorisation repeats the one that succeeded.
    next.S_llt.compute(next.S);
}

}  // namespace quennix
