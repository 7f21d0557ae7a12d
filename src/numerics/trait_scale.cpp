#include "numerics/trait_scale.h"

#include <Eigen/SparseCholesky>

#include <cmath>

namespace quennix {

namespace {

// 2^k with 2^k >= max |y| (1 for an empty or all-zero y): dividing by it is exact.
double power_of_two_above(const Eigen::VectorXd& y) {
    const double m = y.size() > 0 ? y.cwiseAbs().maxCoeff() : 0.0;
    if (!(m > 0.0) || !std::isfinite(m)) return 1.0;
    int e = 0;
    std::frexp(m, &e);  // m = f 2^e, 0.5 <= f < 1
    return std::ldexp(1.0, e);
}

template <typename Solve>
TraitScale finish(const Eigen::VectorXd& y, Eigen::Index p, Solve&& least_squares_residual) {
    TraitScale t;
    t.n = y.size();
    t.p = p;
    const double pow2 = power_of_two_above(y);
    const Eigen::VectorXd y1 = y / pow2;
    Eigen::VectorXd b1 = Eigen::VectorXd::Zero(p);
    Eigen::VectorXd r = y1;
    least_squares_residual(b1, r);  // r starts as y1 and ends as its residual
    const Eigen::Index df = t.n - p;
    double rms = df > 0 ? std::sqrt(r.squaredNorm() / static_cast<double>(df)) : 0.0;
    if (!(rms > 0.0) || !std::isfinite(rms)) rms = 1.0;
    t.s = pow2 * rms;
    t.b_ols = pow2 * b1;
    t.y = r / rms;
    return t;
}

}  // namespace

double kernel_scale_power_of_two(double mean_diagonal) {
    if (!(mean_diagonal > 0.0) || !std::isfinite(mean_diagonal)) return 1.0;
    return std::ldexp(1.0, static_cast<int>(std::lround(std::log2(mean_diagonal))));
}

double TraitScale::logL(double l) const { return l - static_cast<double>(n - p) * std::log(s); }

TraitScale standardise_trait(const Eigen::MatrixXd& X, const Eigen::VectorXd& y) {
    return finish(y, X.cols(), [&X](Eigen::VectorXd& b, Eigen::VectorXd& r) {
        if (X.cols() == 0) return;
        const Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(X);
        // A second pass refines: the residual is what the fits see, so it is
        // made orthogonal to X to working precision even under a large offset.
        for (int pass = 0; pass < 2; ++pass) {
            const Eigen::VectorXd db = qr.solve(r);
            if (!db.allFinite()) return;
            b += db;
            r -= X * db;
        }
    });
}

TraitScale standardise_trait(const Eigen::SparseMatrix<double>& X, const Eigen::VectorXd& y) {
    return finish(y, X.cols(), [&X](Eigen::VectorXd& b, Eigen::VectorXd& r) {
        if (X.cols() == 0) return;
        const Eigen::SparseMatrix<double> XtX = Eigen::SparseMatrix<double>(X.transpose() * X);
        Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>> ldlt(XtX);
        if (ldlt.info() != Eigen::Success) return;
        for (int pass = 0; pass < 2; ++pass) {  // the second pass refines, as above
            const Eigen::VectorXd db = ldlt.solve(X.transpose() * r);
            if (!db.allFinite()) return;
            b += db;
            r -= X * db;
        }
    });
}

}  // namespace quennix
