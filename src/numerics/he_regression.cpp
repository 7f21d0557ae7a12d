/*
 * Regresses products of residual pairs on the matching off-diagonal kernel entries, with an
 * intercept. least_squares_residuals removes the fixed design from a response, and
 * he_normal_equations turns such residuals and the kernels into running sums over the selected
 * pairs. Those sums are all the later steps need: solve_he_normal_equations gets coefficients,
 * standard errors and fit from them without revisiting a pair, and he_slope_about a single-kernel
 * slope about a given centre. Only the lower triangle of G is accumulated, so a reader of the sums
 * must mirror it or stay below the diagonal.
 */
#include "numerics/he_regression.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>

#include "numerics/jitter.h"
#include "numerics/random_draws.h"

namespace quennix {

namespace {

const char* const HE_PAIRS_WHO = "he_normal_equations: ";

// w is the response, not a weight: it enters h and ww but not G. For x = (1, 0.5) and w = 2, h
// grows by (2, 1), the lower triangle of G by 1, 0.5, 0.25, and ww by 4.
void add_pair(HeNormalEquations& sums, const std::vector<double>& x, double w) {
    const Eigen::Index c = sums.h.size();
    for (Eigen::Index a = 0; a < c; ++a) {
        const double xa = x[static_cast<std::size_t>(a)];
        sums.h[a] += w * xa;
        for (Eigen::Index b = 0; b <= a; ++b) sums.G(a, b) += xa * x[static_cast<std::size_t>(b)];
    }
    sums.ww += w * w;
    ++sums.pairs;
}

void check_pair_settings(const HePairSettings& s, Eigen::Index n) {
    if (s.pairs < 0) throw std::runtime_error(std::string(HE_PAIRS_WHO) + "the pair count is negative");
    if (s.stride < 1) throw std::runtime_error(std::string(HE_PAIRS_WHO) + "the stride must be at least 1");
    // With one record the modulo rule would reject every draw and never end, and with none it
    // would divide by zero. InOrder simply finds no pair.
    if (s.rule != HePairRule::InOrder && s.pairs > 0 && n < 2)
        throw std::runtime_error(std::string(HE_PAIRS_WHO) + "pairs cannot be drawn from fewer than two records");
    if (!std::isfinite(s.kernel_scale) || !std::isfinite(s.product_scale))
        throw std::runtime_error(std::string(HE_PAIRS_WHO) + "a scale is not finite");
    // Comparisons with NaN are false, so a NaN cut-off would silently drop nothing; infinity is
    // allowed and means no cut-off.
    if (std::isnan(s.max_abs_entry))
        throw std::runtime_error(std::string(HE_PAIRS_WHO) + "the cut-off is not a number");
}

}  // namespace

LeastSquaresResiduals least_squares_residuals(const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                              LeastSquaresRidge ridge) {
    if (X.rows() != y.size())
        throw std::runtime_error("least_squares_residuals: the design has " + std::to_string(X.rows()) + " rows for " +
                                 std::to_string(y.size()) + " records");
    if (!y.allFinite())
        throw std::runtime_error("least_squares_residuals: the response holds values that are not finite");
    if (!X.allFinite())
        throw std::runtime_error("least_squares_residuals: the design holds values that are not finite");
    LeastSquaresResiduals out;
    // With no columns there is nothing to remove, so the response is its own residual.
    if (X.cols() == 0) {
        out.r = y;
        return out;
    }
    Eigen::MatrixXd A = X.transpose() * X;
    Eigen::LDLT<Eigen::MatrixXd> ldlt;
    switch (ridge) {
        case LeastSquaresRidge::Always:
            A.diagonal().array() += LEAST_SQUARES_RIDGE;
            ldlt.compute(A);
            if (!ldlt_factor_ok(ldlt)) {
                // Falls back to centring on the mean, so r is still filled although solved is
                // false; the size test avoids the mean of an empty vector.
                out.r = (y.array() - (y.size() > 0 ? y.mean() : 0.0)).matrix();
                out.solved = false;
                return out;
            }
            break;
        case LeastSquaresRidge::Never:
            ldlt.compute(A);
            break;
        case LeastSquaresRidge::AfterFailedFactor:
            ldlt.compute(A);
            // The ridge is added only once the plain factorisation has failed. If the second
            // attempt fails too, r is not set, unlike under Always, so callers must look at solved
            // before using it.
            if (ldlt.info() != Eigen::Success) {
                A.diagonal().array() += LEAST_SQUARES_RIDGE;
                ldlt.compute(A);
                if (ldlt.info() != Eigen::Success) {
                    out.solved = false;
                    return out;
                }
            }
            break;
    }
    const Eigen::VectorXd b = ldlt.solve(X.transpose() * y);
    // Residuals use the design itself, so a ridge affects them only through b.
    out.r = y - X * b;
    return out;
}

template <typename Scalar>
HeNormalEquations he_normal_equations(
    const std::vector<const Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>*>& kernels, const Eigen::VectorXd& r,
    const HePairSettings& s) {
    const Eigen::Index n = r.size();
    check_pair_settings(s, n);
    for (std::size_t k = 0; k < kernels.size(); ++k) {
        if (kernels[k] == nullptr)
            throw std::runtime_error(std::string(HE_PAIRS_WHO) + "kernel " + std::to_string(k + 1) + " is missing");
        if (kernels[k]->rows() != n || kernels[k]->cols() != n)
            throw std::runtime_error(std::string(HE_PAIRS_WHO) + "kernel " + std::to_string(k + 1) + " is " +
                                     std::to_string(kernels[k]->rows()) + "x" + std::to_string(kernels[k]->cols()) +
                                     " for " + std::to_string(n) + " records");
    }
    if (!r.allFinite())
        throw std::runtime_error(std::string(HE_PAIRS_WHO) + "the residuals hold values that are not finite");

    // One coefficient per kernel plus the intercept, which takes index 0; kernel t - 1 therefore
    // belongs to coefficient t.
    const auto c = static_cast<Eigen::Index>(kernels.size()) + 1;
    HeNormalEquations sums;
    sums.G = Eigen::MatrixXd::Zero(c, c);
    sums.h = Eigen::VectorXd::Zero(c);
    // x[0] stays 1 for every pair because the loops that fill x start at 1.
    std::vector<double> x(static_cast<std::size_t>(c), 1.0);
    const bool below = s.entry == HeKernelEntry::BelowDiagonal;
    // Callers pass a > b, so K(a, b) reads below the diagonal and K(b, a) above it; the choice
    // matters when only one triangle is filled.
    auto visit = [&](Eigen::Index a, Eigen::Index b) {
        for (Eigen::Index t = 1; t < c; ++t) {
            const auto& K = *kernels[static_cast<std::size_t>(t - 1)];
            x[static_cast<std::size_t>(t)] = s.kernel_scale * static_cast<double>(below ? K(a, b) : K(b, a));
        }
        // The cut-off applies to the scaled entries, and one kernel beyond it drops the pair for
        // all of them. The pair still counts as visited, so sums.pairs can end below the requested
        // number.
        for (Eigen::Index t = 1; t < c; ++t)
            if (std::abs(x[static_cast<std::size_t>(t)]) > s.max_abs_entry) return;
        add_pair(sums, x, r[a] * r[b] * s.product_scale);
    };

    std::int64_t visited = 0;
    switch (s.rule) {
        case HePairRule::InOrder:
            // The stride restarts at column 0 in each row: n = 4 and stride 2 visit (1,0), (2,0),
            // (3,0), (3,2).
            for (Eigen::Index a = 1; a < n && visited < s.pairs; ++a)
                for (Eigen::Index b = 0; b < a && visited < s.pairs; b += s.stride, ++visited) visit(a, b);
            break;
        case HePairRule::DrawModuloN: {
            std::mt19937_64 gen(s.seed);
            const auto records = static_cast<std::uint64_t>(n);
            while (visited < s.pairs) {
                // Two statements fix which draw comes first; as arguments of one call their order
                // would be unspecified and the sequence for a seed could change.
                const auto first = static_cast<Eigen::Index>(gen() % records);
                const auto second = static_cast<Eigen::Index>(gen() % records);
                // Draws 5 then 2 are discarded, 2 then 5 become the pair (5, 2). A rejected draw
                // uses up two generator values but does not count towards the requested pairs.
                if (first >= second) continue;
                ++visited;
                visit(second, first);
            }
            break;
        }
        case HePairRule::DrawRowThenColumn: {
            std::mt19937_64 gen(s.seed);
            for (; visited < s.pairs; ++visited) {
                const auto a = static_cast<Eigen::Index>(uniform_int_lemire(gen, 1, static_cast<std::uint64_t>(n - 1)));
                // The column range depends on the row just drawn, so no draw is rejected and each
                // pass counts as one visited pair.
                const auto b = static_cast<Eigen::Index>(uniform_int_lemire(gen, 0, static_cast<std::uint64_t>(a)));
                visit(a, b);
            }
            break;
        }
    }
    return sums;
}

HeFit solve_he_normal_equations(const HeNormalEquations& sums, const HeRidge& ridge) {
    const Eigen::Index c = sums.h.size();
    if (c < 1 || sums.G.rows() != c || sums.G.cols() != c)
        throw std::runtime_error("solve_he_normal_equations: the sums are not of one regression");
    Eigen::MatrixXd G = sums.G;
    // Completes G from its lower triangle, since the products and the LU inverse below read the
    // full matrix.
    G.triangularView<Eigen::StrictlyUpper>() = G.transpose();
    Eigen::MatrixXd A = G;
    // The relative ridge never falls below ridge.size: a diagonal of 100 and 4 has mean 52 and
    // adds 52 * size, while a mean under 1 adds size itself.
    A.diagonal().array() +=
        ridge.times_mean_diagonal ? ridge.size * std::max(G.diagonal().cwiseAbs().mean(), 1.0) : ridge.size;
    HeFit fit;
    fit.b = A.ldlt().solve(sums.h);
    // Expands the sum of (w - x'b)^2 using G without the ridge. For an intercept alone and
    // responses 2 and 4: G = 2, h = 6, ww = 20, b = 3 (ignoring the ridge), so 20 - 36 + 18 = 2.
    // Rounding can push a near-perfect fit below zero, hence the clamp.
    const double sse = std::max(0.0, sums.ww - 2.0 * fit.b.dot(sums.h) + fit.b.dot(G * fit.b));
    // Kept at 1 or more, so few or no pairs do not divide by zero or a negative count.
    const std::int64_t dof = std::max<std::int64_t>(sums.pairs - c, 1);
    fit.s2 = sse / static_cast<double>(dof);
    const Eigen::MatrixXd cov = fit.s2 * A.partialPivLu().inverse();
    fit.se = cov.diagonal().array().sqrt().matrix();
    if (sums.pairs > 0) {
        // h[0] is the plain sum of the responses because the intercept's x is 1.
        const double mean = sums.h[0] / static_cast<double>(sums.pairs);
        const double sst = sums.ww - static_cast<double>(sums.pairs) * mean * mean;
        // Without spread in the response the ratio has no meaning, and r2 keeps its initial value.
        if (sst > 0.0) fit.r2 = 1.0 - sse / sst;
    }
    return fit;
}

std::optional<double> he_slope_about(const HeNormalEquations& sums, double centre) {
    if (sums.h.size() != 2 || sums.G.rows() != 2 || sums.G.cols() != 2)
        throw std::runtime_error("he_slope_about: the sums are not of one kernel");
    // With no pairs the divisor becomes 1, the variance comes out 0 and the result is empty.
    const double c = static_cast<double>(std::max<std::int64_t>(sums.pairs, 1));
    const double mean_k = sums.G(1, 0) / c, var_k = sums.G(1, 1) / c - mean_k * mean_k, mean_p = sums.h[1] / c;
    if (!(var_k > 0.0)) return std::nullopt;
    // Covariance over variance when centre is the mean response. Entries 0 and 1 with responses 1
    // and 3 about 2 give mean_k = 0.5, var_k = 0.25, mean_p = 1.5 and a slope of (1.5 - 1) / 0.25
    // = 2.
    return (mean_p - centre * mean_k) / var_k;
}

// The template body lives in this source file, so other units can link only the scalar types
// instantiated here.
template HeNormalEquations he_normal_equations<float>(const std::vector<const Eigen::MatrixXf*>&,
                                                      const Eigen::VectorXd&, const HePairSettings&);
template HeNormalEquations he_normal_equations<double>(const std::vector<const Eigen::MatrixXd*>&,
                                                       const Eigen::VectorXd&, const HePairSettings&);

}  // namespace quennix
