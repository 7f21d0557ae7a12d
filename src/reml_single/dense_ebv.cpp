#include "reml_single/dense_ebv.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "core/number_text.h"
#include "numerics/block_pcg.h"
#include "numerics/jitter.h"
#include "numerics/kernel_products.h"
#include "numerics/trait_scale.h"

namespace quennix {

namespace {

// H = Z K Z' + lambda I applied to a block of m-vectors, through products of the
// whole K with the block scattered to K's rows. The scatter adds, so records that
// share a row of K give that row the sum of their values, as Z' does.
template <typename KMatrix>
class PhenotypedSystem {
public:
    PhenotypedSystem(const KMatrix& K, const std::vector<int>& idx, double lambda)
        : K_(K), idx_(idx), lambda_(lambda) {}

    // Z' V: n x k, zero outside the phenotyped rows.
    void scatter(const Eigen::MatrixXd& V, Eigen::MatrixXd& S) const {
        S.setZero(K_.rows(), V.cols());
        for (std::size_t i = 0; i < idx_.size(); ++i) S.row(idx_[i]) += V.row(static_cast<Eigen::Index>(i));
    }

    // Out = H V; `scatter_` and `product_` are reused by every call.
    void apply(const Eigen::MatrixXd& V, Eigen::MatrixXd& Out) {
        scatter(V, scatter_);
        dense_kernel_matmat(K_, scatter_, product_);
        Out.resize(V.rows(), V.cols());
        for (std::size_t i = 0; i < idx_.size(); ++i) {
            const auto r = static_cast<Eigen::Index>(i);
            Out.row(r) = product_.row(idx_[i]) + lambda_ * V.row(r);
        }
    }

private:
    const KMatrix& K_;
    const std::vector<int>& idx_;
    double lambda_;
    Eigen::MatrixXd scatter_, product_;
};

double diagonal_entry(const Eigen::MatrixXf& K, Eigen::Index i) { return static_cast<double>(K(i, i)); }
double diagonal_entry(const Eigen::MatrixXd& K, Eigen::Index i) { return K(i, i); }

void warn_unconverged(Logger& log, const BlockPCGInfo& info, Eigen::Index column, const std::string& solve,
                      int max_iter) {
    const auto j = static_cast<std::size_t>(column);
    if (info.converged[j]) return;
    log << "⚠️  EBV prediction: the conjugate-gradient solve of " << solve << " stopped at its limit of "
        << std::to_string(max_iter) << " iterations without converging (relative residual "
        << detail::general_text(info.relres[j], 3) << "); its last iterate is used.\n";
}

template <typename KMatrix>
Result predict(const KMatrix& Kin, const std::vector<int>& idx, const Eigen::MatrixXd& X, const Eigen::MatrixXd& y,
               double h2, Logger& log, const DenseEbvSettings& settings) {
    constexpr bool single = std::is_same<KMatrix, Eigen::MatrixXf>::value;
    const Eigen::Index n = Kin.rows();
    const auto m = static_cast<Eigen::Index>(idx.size());
    const Eigen::Index p = X.cols();
    if (Kin.cols() != n) throw std::runtime_error("Kin not square");
    if (X.rows() != m) throw std::runtime_error("X.rows != m");
    if (y.rows() != m || y.cols() != 1) throw std::runtime_error("y must be m×1");
    if (!(h2 > 0.0 && h2 < 1.0)) throw std::runtime_error("H2 must be (0,1)");
    if (!X.allFinite()) throw std::runtime_error("The fixed-effect design holds a value that is not a finite number");
    if (!y.allFinite()) throw std::runtime_error("The phenotypes hold a value that is not a finite number");
    if (!Kin.allFinite()) throw std::runtime_error("The kinship matrix holds a value that is not a finite number");

    const double lambda = (1.0 - h2) / h2;
    if (settings.banner != nullptr) {
        std::ostream& banner = *settings.banner;
        banner << "🚀 getEBV_blocked_PCG_denseKin\n";
        banner << "   n(total)=" << n << ", m(phenotyped)=" << m << ", p=" << p
               << ", lambda=" << detail::general_text(lambda, 6) << "\n";
        banner << "   Compute precision: "
               << (single ? "float32 kernel matvec; solver/scalars remain float64\n"
                          : "float64 kernel matvec and solver/scalars\n");
    }
    for (int row : idx)
        if (row < 0 || row >= n) throw std::runtime_error("phenotyped_indices out of range");

    PhenotypedSystem<KMatrix> system(Kin, idx, lambda);
    const BlockOperator H = [&system](const Eigen::MatrixXd& V, Eigen::MatrixXd& Out) { system.apply(V, Out); };
    Eigen::VectorXd jacobi(m);
    for (Eigen::Index i = 0; i < m; ++i)
        jacobi(i) = 1.0 / std::max(diagonal_entry(Kin, idx[static_cast<std::size_t>(i)]) + lambda, 1e-12);
    const BlockOperator M = [&jacobi](const Eigen::MatrixXd& R, Eigen::MatrixXd& Z) {
        Z = jacobi.asDiagonal() * R;
    };

    // H^-1 [X y] in one block solve: each iteration reads K once for all p + 1 columns.
    Eigen::MatrixXd rhs(m, p + 1);
    rhs.leftCols(p) = X;
    rhs.col(p) = y.col(0);
    Eigen::MatrixXd solved = Eigen::MatrixXd::Zero(m, p + 1);
    const BlockPCGInfo first = pcg_solve_multi_rhs(H, M, rhs, solved, settings.max_iter, settings.tol);
    for (Eigen::Index j = 0; j < p; ++j)
        warn_unconverged(log, first, j, "H^-1 X (fixed-effect column " + std::to_string(j + 1) + ")",
                         settings.max_iter);
    warn_unconverged(log, first, p, "H^-1 y", settings.max_iter);

    // Fixed effects with the random effect absorbed: lambda X'H^-1 X b = lambda X'H^-1 y.
    Eigen::MatrixXd C = lambda * (X.transpose() * solved.leftCols(p));
    C = 0.5 * (C + C.transpose()).eval();
    const Eigen::VectorXd r = lambda * (X.transpose() * solved.col(p));
    Eigen::LDLT<Eigen::MatrixXd> c_factor;
    double ridge = 0.0;
    if (!ldlt_with_jitter(C, c_factor, ridge, 1)) throw std::runtime_error("Fixed effect solve failed");
    const Eigen::VectorXd beta = c_factor.solve(r);
    const Eigen::MatrixXd Cinv = c_factor.solve(Eigen::MatrixXd::Identity(p, p));

    // a = H^-1 (y - Xb), solved on its own: forming it from the solves above would
    // subtract large, nearly equal vectors when the fixed effects explain most of y.
    const Eigen::MatrixXd residual0 = y - X * beta;
    Eigen::MatrixXd a = Eigen::MatrixXd::Zero(m, 1);
    const BlockPCGInfo second = pcg_solve_multi_rhs(H, M, residual0, a, settings.max_iter, settings.tol);
    warn_unconverged(log, second, 0, "H^-1 (y - Xb)", settings.max_iter);

    // u = K Z' a for every individual: one product with the whole K.
    Eigen::MatrixXd za;
    system.scatter(a, za);
    Eigen::VectorXd u;
    dense_kernel_matvec(Kin, za.col(0), u);

    // y'P0 y with V0 = h2 H: e0 = y - Xb is the GLS residual, so e0'H^-1 e0 = y'(h2 P0) y.
    const double y_p0_y = residual0.col(0).dot(a.col(0)) / h2;
    const std::int64_t df = std::max<std::int64_t>(static_cast<std::int64_t>(m) - static_cast<std::int64_t>(p), 1);

    Result result;
    result.beta = beta;
    result.random_effects = u;
    result.sigma_e2 = (1.0 - h2) * y_p0_y / static_cast<double>(df);
    result.beta_cov = Cinv;
    return result;
}

// The prediction of the trait standardised after the fixed effects, converted
// back: the solves' relative tolerances then measure the part of y the model
// explains, not an intercept a million times larger, and a trait near the
// largest doubles does not overflow. BLUP is linear in y, so the conversion is
// exact: b = s b_std + b_ols, u = s u_std.
template <typename KMatrix>
Result predict_in_trait_units(const KMatrix& Kin, const std::vector<int>& idx, const Eigen::MatrixXd& X,
                              const Eigen::MatrixXd& y, double h2, Logger& log, const DenseEbvSettings& settings) {
    if (y.cols() != 1 || y.rows() != X.rows()) return predict(Kin, idx, X, y, h2, log, settings);  // its refusal
    const TraitScale units = standardise_trait(X, y.col(0));
    Result r = predict(Kin, idx, X, units.y, h2, log, settings);
    r.beta = units.beta(r.beta.col(0));
    r.random_effects *= units.s;
    const bool fitted = std::isfinite(settings.sigma_e2) && settings.sigma_e2 > 0.0;
    r.sigma_e2 = fitted ? settings.sigma_e2 : units.variance(r.sigma_e2);
    r.se_beta.resize(r.beta_cov.rows());
    for (Eigen::Index j = 0; j < r.beta_cov.rows(); ++j)
        r.se_beta(j) = std::sqrt(std::abs(r.beta_cov(j, j)) * r.sigma_e2);
    return r;
}

}  // namespace

Result getEBV_blocked_PCG_denseKin(const Eigen::MatrixXf& Kin, const std::vector<int>& phenotyped_indices,
                                   const Eigen::MatrixXd& X, const Eigen::MatrixXd& y, double h2, Logger& log,
                                   const DenseEbvSettings& settings) {
    return predict_in_trait_units(Kin, phenotyped_indices, X, y, h2, log, settings);
}

Result getEBV_blocked_PCG_denseKin(const Eigen::MatrixXd& Kin, const std::vector<int>& phenotyped_indices,
                                   const Eigen::MatrixXd& X, const Eigen::MatrixXd& y, double h2, Logger& log,
                                   const DenseEbvSettings& settings) {
    return predict_in_trait_units(Kin, phenotyped_indices, X, y, h2, log, settings);
}

}  // namespace quennix
