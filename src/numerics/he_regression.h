#pragma once
// Haseman-Elston regression: the products r_a r_b of the least-squares residuals
// of record pairs regressed on the kernel entries K_1(a, b), ..., K_m(a, b) of
// the same pairs (plus an intercept). Three steps, each a function here, so that
// the variance-component estimate and every start-value routine run the same
// arithmetic and differ only in their settings:
//   1. least_squares_residuals: r = y - Xb;
//   2. he_normal_equations: the sums of one pass over a set of pairs;
//   3. solve_he_normal_equations (any number of kernels, with intercept) or
//      he_slope_about (one kernel, products centred at a given value).
// Kernels are read only where a pair needs them; the matrices are never copied.
#include <Eigen/Dense>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace quennix {

// The ridge put on the diagonal of X'X wherever the residuals take one.
constexpr double LEAST_SQUARES_RIDGE = 1e-10;

// How X'X is factorised (pivoted LDLT) for the residuals.
enum class LeastSquaresRidge {
    // X'X + ridge. When the factor fails the program's pivot rule, the residuals
    // are y less its mean and `solved` is false.
    Always,
    // X'X as it is; the factor is not checked (a rank-deficient X gives whatever
    // the solve returns).
    Never,
    // X'X, and X'X + ridge only when Eigen reports the first factor failed. When
    // that fails too, `solved` is false and there are no residuals.
    AfterFailedFactor,
};

struct LeastSquaresResiduals {
    Eigen::VectorXd r;
    bool solved = true;
};

// r = y - X b with b from the normal equations. An X without columns leaves y
// as it is. Throws std::runtime_error when X has not the rows of y or either
// holds a value that is not finite.
LeastSquaresResiduals least_squares_residuals(const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                              LeastSquaresRidge ridge);

// The record pairs that enter; a pair is (a, b) with a > b.
enum class HePairRule {
    // a = 1, 2, ... in order and, for each a, b = 0, stride, 2 stride, ... below
    // a; the walk ends after `pairs` pairs (every pair: stride 1, no cap).
    InOrder,
    // Two 64-bit words of the generator, each reduced modulo n; the pair is taken
    // when the first is below the second, else both are dropped; until `pairs`
    // pairs are taken. With replacement, uniform over the pairs.
    DrawModuloN,
    // a uniform on 1 .. n-1, then b uniform on 0 .. a-1, each by Lemire's method;
    // `pairs` draws. With replacement; a pair with a small a is likelier.
    DrawRowThenColumn,
};

// Which stored entry stands for pair (a, b): kernels are read from one triangle
// only, so a kernel need not be stored symmetric.
enum class HeKernelEntry {
    BelowDiagonal,  // K(a, b)
    AboveDiagonal,  // K(b, a)
};

struct HePairSettings {
    HePairRule rule = HePairRule::InOrder;
    // Pairs visited: the cap of the walk, the pairs taken by DrawModuloN, the
    // draws of DrawRowThenColumn.
    std::int64_t pairs = std::numeric_limits<std::int64_t>::max();
    std::int64_t stride = 1;  // InOrder only
    // The draws come from a 64-bit Mersenne Twister seeded with this afresh on
    // every call, so the same call gives the same pairs.
    std::uint64_t seed = 0;
    HeKernelEntry entry = HeKernelEntry::BelowDiagonal;
    double kernel_scale = 1.0;   // every kernel entry is multiplied by this
    double product_scale = 1.0;  // every residual product r_a r_b is multiplied by this
    // A visited pair with a (scaled) kernel entry above this in absolute value is
    // passed over: it is neither summed nor counted.
    double max_abs_entry = std::numeric_limits<double>::infinity();
};

// The sums of the regression of w = r_a r_b * product_scale on
// x = (1, K_1(a, b), ..., K_m(a, b)) over the pairs that entered.
struct HeNormalEquations {
    Eigen::MatrixXd G;       // sum of x x': lower triangle and diagonal only
    Eigen::VectorXd h;       // sum of w x
    double ww = 0.0;         // sum of w^2
    std::int64_t pairs = 0;  // pairs summed (a pair drawn twice counts twice)
};

// One pass over the pairs the settings give, summed in the order visited.
// Kernels are n x n for the n entries of r, in single or double precision (an
// entry is widened to double). Kernel entries are not checked: a sampled pass
// reads a few of the n^2 values, and one that is not finite leaves sums that are
// not finite for the caller to judge. Throws std::runtime_error when a kernel is
// null or not n x n, r is not finite, or the settings are invalid (a negative
// pair count, a stride below 1, draws among fewer than two records, a scale that
// is not finite, a NaN cut-off).
template <typename Scalar>
HeNormalEquations he_normal_equations(
    const std::vector<const Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>*>& kernels, const Eigen::VectorXd& r,
    const HePairSettings& settings);

// The ridge on the diagonal of G before it is solved.
struct HeRidge {
    double size = 0.0;
    bool times_mean_diagonal = false;  // size * max(mean |G_tt|, 1) instead of size
};

struct HeFit {
    Eigen::VectorXd b;                                     // intercept first, then one coefficient per kernel
    Eigen::VectorXd se;                                    // from s2 times the inverse of the ridged G
    double s2 = 0.0;                                       // residual sum of squares over max(pairs - columns, 1)
    double r2 = std::numeric_limits<double>::quiet_NaN();  // NaN when the products have no spread
};

// Ridge least squares from the normal equations (pivoted LDLT, its failure not
// tested); the residual sum of squares follows from the same sums.
HeFit solve_he_normal_equations(const HeNormalEquations& sums, const HeRidge& ridge);

// One kernel: (mean of w k - centre * mean of k) / variance of k over the pairs,
// the products centred at `centre` instead of at their own mean. Empty when
// the kernel entries have no positive variance. Throws std::runtime_error when
// the sums are not of one kernel.
std::optional<double> he_slope_about(const HeNormalEquations& sums, double centre);

}  // namespace quennix
