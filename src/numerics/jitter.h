#pragma once
// Cholesky and LDLT factorisations that retry with a growing ridge on the
// diagonal, so a nearly singular covariance matrix still gives a usable factor.
#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

namespace quennix {

// Factorises M (symmetric; its lower triangle is read). When that fails, tries
// M + j*I for j = 1e-10, 1e-9, ... up to max_tries times. On success `jitter`
// holds the ridge added (0 for the plain factorisation) and the result is true;
// after max_tries failures the result is false and `jitter` is left at the
// value after the last tenfold step (1.0 for the usual 10 tries). `llt` always
// holds the last attempt. A factor with a non-finite or non-positive pivot
// counts as a failure even when Eigen reports success (it does for NaN input).
bool llt_with_jitter(const Eigen::MatrixXd& M, Eigen::LLT<Eigen::MatrixXd>& llt, double& jitter,
                     int max_tries = 10);

// The same schedule with a pivoted LDLT. An attempt fails when its factor is not
// usable (ldlt_pivots_usable: a breakdown, a pivot that is not finite or is zero
// to working precision); an indefinite M is accepted, as the LDLT is meant for.
bool ldlt_with_jitter(const Eigen::MatrixXd& M, Eigen::LDLT<Eigen::MatrixXd>& ldlt, double& jitter,
                      int max_tries = 10);

// What the jitter schedules (and other callers) count as a usable factor.
bool llt_factor_ok(const Eigen::LLT<Eigen::MatrixXd>& llt);
bool ldlt_factor_ok(const Eigen::LDLT<Eigen::MatrixXd>& ldlt);

// The pivot rule of every symmetric factorisation in the program: each pivot
// finite and above zero to working precision, |d| > 16 machine epsilons times
// the largest |d| (where an exactly singular matrix usually leaves its rounding
// noise). The bound does not grow with the size, so a large ridged matrix with
// pivots near the ridge still passes; a nearly singular one is not caught.
// Negative pivots are accepted: the factorisations are meant for symmetric
// matrices that need not be definite. `d` is any indexable sequence of pivots.
template <class Pivots>
bool pivots_usable(const Pivots& d) {
    using Scalar = std::decay_t<decltype(d[0])>;
    const auto size = static_cast<Eigen::Index>(d.size());
    Scalar largest = 0;
    for (Eigen::Index i = 0; i < size; ++i) {
        if (!std::isfinite(d[i])) return false;
        largest = std::max(largest, std::abs(d[i]));
    }
    const Scalar floor = 16 * largest * std::numeric_limits<Scalar>::epsilon();
    for (Eigen::Index i = 0; i < size; ++i) {
        if (!(std::abs(d[i]) > floor)) return false;
    }
    return true;
}

// Whether an LDLT factor (any scalar type) can be solved with. Eigen's LDLT can
// report success on a singular matrix, so the pivots are checked by the rule above.
template <class Ldlt>
bool ldlt_pivots_usable(const Ldlt& ldlt) {
    return ldlt.info() == Eigen::Success && pivots_usable(ldlt.vectorD());
}

}  // namespace quennix
