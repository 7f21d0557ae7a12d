#include "numerics/jitter.h"

#include <cmath>
#include <stdexcept>

namespace quennix {

namespace {

constexpr double FIRST_JITTER = 1e-10;
constexpr double JITTER_GROWTH = 10.0;

void require_square(const Eigen::MatrixXd& M, const char* who) {
    if (M.rows() != M.cols()) throw std::invalid_argument(std::string(who) + ": matrix is not square");
}

}  // namespace

bool llt_factor_ok(const Eigen::LLT<Eigen::MatrixXd>& llt) {
    if (llt.info() != Eigen::Success) return false;
    const auto diag = llt.matrixLLT().diagonal();
    for (Eigen::Index i = 0; i < diag.size(); ++i) {
        // NaN and Inf pass Eigen's own pivot test; a NaN anywhere in the lower
        // triangle always reaches a later pivot, so the diagonal is enough.
        if (!std::isfinite(diag[i]) || !(diag[i] > 0.0)) return false;
    }
    return true;
}

bool ldlt_factor_ok(const Eigen::LDLT<Eigen::MatrixXd>& ldlt) { return ldlt_pivots_usable(ldlt); }

bool llt_with_jitter(const Eigen::MatrixXd& M, Eigen::LLT<Eigen::MatrixXd>& llt, double& jitter,
                     int max_tries) {
    require_square(M, "llt_with_jitter");
    llt.compute(M);
    if (llt_factor_ok(llt)) {
        jitter = 0.0;
        return true;
    }
    // One working copy; each retry raises its diagonal by the step to the next jitter.
    Eigen::MatrixXd work = M;
    jitter = FIRST_JITTER;
    double added = 0.0;
    for (int t = 0; t < max_tries; ++t) {
        work.diagonal().array() += jitter - added;
        added = jitter;
        llt.compute(work);
        if (llt_factor_ok(llt)) return true;
        jitter *= JITTER_GROWTH;
    }
    return false;
}

bool ldlt_with_jitter(const Eigen::MatrixXd& M, Eigen::LDLT<Eigen::MatrixXd>& ldlt, double& jitter,
                      int max_tries) {
    require_square(M, "ldlt_with_jitter");
    ldlt.compute(M);
    if (ldlt_factor_ok(ldlt)) {
        jitter = 0.0;
        return true;
    }
    jitter = FIRST_JITTER;
    Eigen::MatrixXd work;
    for (int t = 0; t < max_tries; ++t) {
        work = M;
        work.diagonal().array() += jitter;
        ldlt.compute(work);
        if (ldlt_factor_ok(ldlt)) return true;
        jitter *= JITTER_GROWTH;
    }
    return false;
}

}  // namespace quennix
