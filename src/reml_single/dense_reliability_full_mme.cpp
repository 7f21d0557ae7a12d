#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "numerics/dense_cholesky.h"
#include "reml_single/dense_reliability.h"
#include "reml_single/detail/reliability_record.h"

namespace quennix {

namespace {

// The ridges tried, in order, after a plain factorisation fails.
constexpr double FIRST_RIDGE = 1e-8;
constexpr int RIDGE_TRIES = 6;

// Inverts A in place (a block of a larger matrix allowed). A must hold both
// triangles: a failed Cholesky leaves the upper one untouched, so each retry
// restores the lower triangle from it and adds the next ridge to the diagonal.
// A positive definite matrix is required, not merely a factorisable one: the
// inverse of an indefinite MME would give negative PEVs read as reliability 1.
bool invert_in_place_with_ridges(Eigen::Ref<Eigen::MatrixXd> A, Logger& log, const std::string& label) {
    if (A.rows() != A.cols()) return false;
    const Eigen::VectorXd diagonal = A.diagonal();
    // Once a factor is usable the inverse overwrites both triangles, so its result
    // is final either way.
    if (cholesky_lower_in_place(A)) return cholesky_inverse_in_place(A);
    log << "   ⚠️  " << label << " LDLT inversion failed; trying ridge-stabilized inversion.\n";
    double ridge = FIRST_RIDGE;
    for (int t = 0; t < RIDGE_TRIES; ++t, ridge *= 10.0) {
        for (Eigen::Index j = 0; j < A.cols(); ++j)
            for (Eigen::Index i = j + 1; i < A.rows(); ++i) A(i, j) = A(j, i);
        A.diagonal() = diagonal.array() + ridge;
        if (cholesky_lower_in_place(A)) return cholesky_inverse_in_place(A);
    }
    return false;
}

double as_double(float v) { return static_cast<double>(v); }
double as_double(double v) { return v; }

template <typename KMatrix>
ReliabilityStats full_mme(const KMatrix& K, const std::vector<int>& idx, const Eigen::MatrixXd& X, double h2,
                          double sigma_e2, Logger& log) {
    const Eigen::Index n = K.rows(), p = X.cols();
    if (K.cols() != n || static_cast<Eigen::Index>(idx.size()) != X.rows()) return {};
    if (!(h2 > 0.0 && h2 < 1.0) || !(sigma_e2 > 0.0) || !std::isfinite(sigma_e2)) return {};
    if (!dense_single_exact_reliability_feasible(n, p, log, true)) return {};
    for (int o : idx)
        if (o < 0 || o >= n) return {};

    log << "🔎 Computing EBV PEV/Reliability using full dense MME inverse...\n";
    const double lambda = (1.0 - h2) / h2;
    const double sigma_a2 = sigma_e2 / lambda;
    const Eigen::Index order = p + n;

    // K^-1 is formed in the animal block of C itself, so C and the caller's K are
    // the only matrices of this order held at once. K's lower triangle is the one
    // read, as a factorisation of K would.
    Eigen::MatrixXd C(order, order);
    auto animal = C.bottomRightCorner(n, n);
    for (Eigen::Index j = 0; j < n; ++j)
        for (Eigen::Index i = j; i < n; ++i) animal(i, j) = animal(j, i) = as_double(K(i, j));
    if (!invert_in_place_with_ridges(animal, log, "Kinship")) {
        log << "   ⚠️  Reliability skipped: cannot invert dense kinship matrix.\n";
        return {};
    }
    animal *= lambda;
    C.topLeftCorner(p, p) = X.transpose() * X;
    C.topRightCorner(p, n).setZero();
    C.bottomLeftCorner(n, p).setZero();
    for (std::size_t r = 0; r < idx.size(); ++r) {
        const Eigen::Index o = p + idx[r];
        for (Eigen::Index c = 0; c < p; ++c) {
            const double x = X(static_cast<Eigen::Index>(r), c);
            C(c, o) += x;
            C(o, c) += x;
        }
        C(o, o) += 1.0;
    }
    if (!invert_in_place_with_ridges(C, log, "Dense MME LHS")) {
        log << "   ⚠️  Reliability skipped: cannot invert dense MME LHS.\n";
        return {};
    }

    Eigen::VectorXd pev(n), reliability(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        const double c_ii = C(p + i, p + i);
        // A negative diagonal is rounding under zero; NaN stays NaN.
        pev(i) = (c_ii < 0.0 ? 0.0 : c_ii) * sigma_e2;
        reliability(i) = detail::reliability_against_own_prior(pev(i), sigma_a2, as_double(K(i, i)));
    }
    return detail::finish_reliability_record(std::move(pev), std::move(reliability), log,
                                             "   ✓ Reliability calculated for " + std::to_string(n) +
                                                 " EBV records.\n");
}

}  // namespace

bool invert_dense_symmetric_matrix(const Eigen::MatrixXd& A, Eigen::MatrixXd& Ainv, Logger& log,
                                   const std::string& label) {
    if (A.rows() != A.cols()) return false;
    Ainv = A;
    return invert_in_place_with_ridges(Ainv, log, label);
}

ReliabilityStats computeDenseSingleReliabilityFullMME(const Eigen::MatrixXd& K, const std::vector<int>& idx,
                                                      const Eigen::MatrixXd& X, double h2, double sigma_e2,
                                                      Logger& log) {
    return full_mme(K, idx, X, h2, sigma_e2, log);
}

ReliabilityStats computeDenseSingleReliabilityFullMME(const Eigen::MatrixXf& K, const std::vector<int>& idx,
                                                      const Eigen::MatrixXd& X, double h2, double sigma_e2,
                                                      Logger& log) {
    return full_mme(K, idx, X, h2, sigma_e2, log);
}

}  // namespace quennix
