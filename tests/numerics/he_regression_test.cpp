// The shared Haseman-Elston regression: residuals, pair sums under each pair
// rule, and the solutions, against the same regression written out plainly.
#include "numerics/he_regression.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "numerics/random_draws.h"

namespace quennix {

namespace {

using Pair = std::pair<Eigen::Index, Eigen::Index>;  // (a, b), a > b

// X, y and both sides of each kernel are indexed by the same n records, so a pair (a, b) picks two
// entries of the residual vector and one entry per kernel.
struct Problem {
    Eigen::MatrixXd X;
    Eigen::VectorXd y;
    std::vector<Eigen::MatrixXd> kernels;  // not symmetric: each triangle tells which one was read
};

// The seed is fixed, so each call with the same n gives the same numbers. They depend on the draw
// order: all of y first, then the first kernel row by row, then the second.
Problem small_problem(Eigen::Index n) {
    std::mt19937_64 gen(2024);
    auto u = [&gen] { return uniform01_from_bits(gen()) - 0.5; };
    Problem p;
    p.X = Eigen::MatrixXd::Ones(n, 2);
    p.y.resize(n);
    for (Eigen::Index i = 0; i < n; ++i) p.X(i, 1) = static_cast<double>(i % 3), p.y[i] = 2.0 + u();
    for (int k = 0; k < 2; ++k) {
        Eigen::MatrixXd K(n, n);
        // A diagonal entry takes no draw. K(i, j) and K(j, i) come from separate draws, so reading
        // the wrong triangle changes the sums.
        for (Eigen::Index i = 0; i < n; ++i)
            for (Eigen::Index j = 0; j < n; ++j) K(i, j) = i == j ? 1.0 : 0.3 * u();
        p.kernels.push_back(K);
    }
    return p;
}

// The pointers refer into p, which must outlive them: pass a named Problem, not a temporary.
// Exactly two kernels are assumed.
std::vector<const Eigen::MatrixXd*> pointers(const Problem& p) { return {&p.kernels[0], &p.kernels[1]}; }

// Works on X directly by pivoted QR and never forms X'X, so it is a reference independent of the
// normal equations.
Eigen::VectorXd qr_residuals(const Problem& p) { return p.y - p.X * p.X.colPivHouseholderQr().solve(p.y); }

// Sums over a list of pairs, one row of the design per pair.
struct PlainSums {
    // Column 0 is the intercept, columns 1 and 2 the scaled entries of the two kernels.
    Eigen::MatrixXd Z;
    Eigen::VectorXd w;
};

PlainSums plain_sums(const Problem& p, const Eigen::VectorXd& r, const std::vector<Pair>& pairs, bool below,
                     double kernel_scale, double product_scale, double cut_off) {
    std::vector<std::vector<double>> rows;
    std::vector<double> w;
    for (const auto& [a, b] : pairs) {
        std::vector<double> row = {1.0};
        bool kept = true;
        for (const Eigen::MatrixXd& K : p.kernels) {
            row.push_back(kernel_scale * (below ? K(a, b) : K(b, a)));
            // One entry over the limit in either kernel rejects the whole pair; an entry equal to
            // the limit stays.
            kept = kept && std::abs(row.back()) <= cut_off;
        }
        // Skipping before both push_back calls keeps rows and w aligned.
        if (!kept) continue;
        rows.push_back(row);
        w.push_back(r[a] * r[b] * product_scale);
    }
    // Three columns means an intercept and two kernels. With no pair kept this is a valid 0 x 3
    // design.
    PlainSums s{Eigen::MatrixXd(static_cast<Eigen::Index>(rows.size()), 3),
                Eigen::VectorXd(static_cast<Eigen::Index>(w.size()))};
    for (std::size_t t = 0; t < rows.size(); ++t) {
        for (Eigen::Index c = 0; c < 3; ++c)
            s.Z(static_cast<Eigen::Index>(t), c) = rows[t][static_cast<std::size_t>(c)];
        s.w[static_cast<Eigen::Index>(t)] = w[t];
    }
    return s;
}

// The ASSERT on the pair count returns from this helper only, not from the calling test. G is
// compared on and below its diagonal, so nothing is claimed here about its upper triangle.
void expect_sums(const HeNormalEquations& got, const PlainSums& want, const char* what) {
    ASSERT_EQ(got.pairs, want.Z.rows()) << what;
    // G(0, 0) is the number of pairs, since column 0 of Z is all ones; hence the relative
    // tolerance on G.
    const Eigen::MatrixXd G = want.Z.transpose() * want.Z;
    for (Eigen::Index a = 0; a < 3; ++a) {
        EXPECT_NEAR(got.h[a], want.Z.col(a).dot(want.w), 1e-12) << what;
        for (Eigen::Index b = 0; b <= a; ++b)
            EXPECT_NEAR(got.G(a, b), G(a, b), 1e-12 * (1.0 + std::abs(G(a, b)))) << what;
    }
    EXPECT_NEAR(got.ww, want.w.squaredNorm(), 1e-12) << what;
}

TEST(HeRegressionCore, EveryPairEqualsTheRidgeRegressionWrittenOut) {
    const Problem p = small_problem(12);
    // X has full column rank here, so any ridge the three rules apply must be small enough to
    // leave the residuals within 1e-9 of the QR ones.
    const Eigen::VectorXd r_want = qr_residuals(p);
    for (LeastSquaresRidge rule :
         {LeastSquaresRidge::Always, LeastSquaresRidge::Never, LeastSquaresRidge::AfterFailedFactor}) {
        const LeastSquaresResiduals ls = least_squares_residuals(p.X, p.y, rule);
        EXPECT_TRUE(ls.solved);
        EXPECT_LT((ls.r - r_want).norm(), 1e-9 * r_want.norm());
    }
    // The same r goes into both the tested and the plain sums, so their comparison does not depend
    // on how the residuals were solved.
    const Eigen::VectorXd r = least_squares_residuals(p.X, p.y, LeastSquaresRidge::Never).r;

    // 12 records give 12 * 11 / 2 = 66 pairs, stored with the larger index first as Pair requires.
    std::vector<Pair> every;
    for (Eigen::Index i = 0; i < 12; ++i)
        for (Eigen::Index j = i + 1; j < 12; ++j) every.emplace_back(j, i);
    HePairSettings settings;
    settings.entry = HeKernelEntry::AboveDiagonal;
    settings.product_scale = 1.0 / 0.7;
    const HeNormalEquations sums = he_normal_equations(pointers(p), r, settings);
    // The false matches AboveDiagonal in the settings, and a cut-off of 1e300 drops none of these
    // entries.
    const PlainSums plain = plain_sums(p, r, every, false, 1.0, 1.0 / 0.7, 1e300);
    expect_sums(sums, plain, "every pair");

    // Ridge least squares as the QR solution of [Z; sqrt(ridge) I], both ridge rules.
    for (const HeRidge& ridge : {HeRidge{1e-6, false}, HeRidge{1e-3, true}}) {
        // The second ridge is relative to the mean diagonal of Z'Z, floored at 1. As the intercept
        // alone contributes 66, that mean is at least 66 / 3 = 22, so the ridge is at least 0.022
        // and the floor plays no part.
        const double size = ridge.times_mean_diagonal
                                ? ridge.size * std::max((plain.Z.transpose() * plain.Z).diagonal().mean(), 1.0)
                                : ridge.size;
        Eigen::MatrixXd Za(66 + 3, 3);
        Za << plain.Z, std::sqrt(size) * Eigen::MatrixXd::Identity(3, 3);
        Eigen::VectorXd wa = Eigen::VectorXd::Zero(66 + 3);
        wa.head(66) = plain.w;
        const Eigen::VectorXd b = Za.colPivHouseholderQr().solve(wa);
        const HeFit fit = solve_he_normal_equations(sums, ridge);
        EXPECT_LT((fit.b - b).norm(), 1e-9 * b.norm()) << ridge.size;
        // Residuals are taken over the 66 real pairs only; the three penalty rows do not count
        // towards s2 or r2.
        const Eigen::VectorXd e = plain.w - plain.Z * b;
        // 63 is 66 pairs less 3 coefficients, with no adjustment for the ridge.
        EXPECT_NEAR(fit.s2, e.squaredNorm() / 63.0, 1e-9 * fit.s2);
        EXPECT_NEAR(fit.r2, 1.0 - e.squaredNorm() / (plain.w.array() - plain.w.mean()).square().sum(), 1e-9);
        // The inverse is that of the ridged matrix Za'Za, not of Z'Z.
        const Eigen::VectorXd se = (fit.s2 * (Za.transpose() * Za).inverse()).diagonal().cwiseSqrt();
        EXPECT_LT((fit.se - se).norm(), 1e-9 * se.norm());
    }

    // One kernel: the products centred at a given value instead of their mean.
    const std::vector<const Eigen::MatrixXd*> first = {&p.kernels[0]};
    // Default settings are expected to mean every pair, entries below the diagonal and both scales
    // 1, which is what the plain sums below spell out.
    const HeNormalEquations one = he_normal_equations(first, r, HePairSettings{});
    const Eigen::VectorXd k = plain_sums(p, r, every, true, 1.0, 1.0, 1e300).Z.col(1);
    const Eigen::VectorXd w = plain_sums(p, r, every, true, 1.0, 1.0, 1e300).w;
    // This differs from the mean of w. The intercept makes r sum to zero, so the 66 products sum
    // to -r'r / 2 and their mean is -r'r / 132, against a centre of r'r / 12.
    const double centre = r.squaredNorm() / 12.0;
    const double var_k = (k.array() - k.mean()).square().mean();
    // The numerator is the mean of (w - centre) * k. Because the centre is not the mean of w, this
    // is not the ordinary slope with a fitted intercept.
    const double slope = ((w.array() * k.array()).mean() - centre * k.mean()) / var_k;
    ASSERT_TRUE(he_slope_about(one, centre).has_value());
    EXPECT_NEAR(*he_slope_about(one, centre), slope, 1e-10 * std::abs(slope));
    // A constant kernel has no variance to divide by, so the result is an empty optional, not an
    // exception. 0.25 and its square are exact in binary, and so are their sums over 66 pairs.
    const Eigen::MatrixXd flat = Eigen::MatrixXd::Constant(12, 12, 0.25);
    EXPECT_FALSE(
        he_slope_about(he_normal_equations(std::vector<const Eigen::MatrixXd*>{&flat}, r, HePairSettings{}), centre)
            .has_value());
}

// Each case lists by hand the pairs its settings should visit; the plain sums over that list are
// then the expected result.
TEST(HeRegressionCore, EachPairRuleSumsThePairsItNames) {
    const Problem p = small_problem(12);
    const Eigen::VectorXd r = qr_residuals(p);
    struct Case {
        const char* what;
        HePairSettings settings;
        std::vector<Pair> pairs;
    };
    std::vector<Case> cases;
    {  // every third column of each row, the first 20
        Case c{"in order, stride 3, 20 pairs", {}, {}};
        c.settings.stride = 3, c.settings.pairs = 20;
        // The stride starts again at column 0 in each row. Rows 1 to 9 give 18 pairs, so the list
        // ends at (10, 3); without the limit there would be 26.
        for (Eigen::Index a = 1; a < 12; ++a)
            for (Eigen::Index b = 0; b < a; b += 3)
                if (c.pairs.size() < 20) c.pairs.emplace_back(a, b);
        cases.push_back(c);
    }
    {  // two words modulo n, kept when the first is the smaller
        Case c{"modulo draws", {}, {}};
        c.settings.rule = HePairRule::DrawModuloN, c.settings.pairs = 40, c.settings.seed = 99;
        c.settings.entry = HeKernelEntry::AboveDiagonal;
        std::mt19937_64 gen(99);
        // The count is of accepted pairs, and the same pair may come up more than once.
        while (c.pairs.size() < 40) {
            // The first word is i and the second j, and a rejected try uses up both. For example i
            // = 3, j = 7 is stored as (7, 3) and read at K(3, 7), above the diagonal; i = j is
            // rejected.
            const auto i = static_cast<Eigen::Index>(gen() % 12), j = static_cast<Eigen::Index>(gen() % 12);
            if (i < j) c.pairs.emplace_back(j, i);
        }
        cases.push_back(c);
    }
    for (double cut_off : {std::numeric_limits<double>::infinity(), 0.2}) {  // row first, then a column below it
        Case c{cut_off > 1 ? "row-first draws" : "row-first draws, scaled entries above 0.2 passed over", {}, {}};
        c.settings.rule = HePairRule::DrawRowThenColumn, c.settings.pairs = 40, c.settings.seed = 5;
        c.settings.kernel_scale = 1.5, c.settings.max_abs_entry = cut_off;
        std::mt19937_64 gen(5);
        // Here draws are counted, not kept pairs: one that the cut-off passes over is not
        // replaced.
        for (int d = 0; d < 40; ++d) {
            // The row has to be drawn first because the column's draw is bounded by it.
            const auto a = static_cast<Eigen::Index>(uniform_int_lemire(gen, 1, 11));
            c.pairs.emplace_back(a,
                                 static_cast<Eigen::Index>(uniform_int_lemire(gen, 0, static_cast<std::uint64_t>(a))));
        }
        cases.push_back(c);
    }
    for (const Case& c : cases) {
        const HePairSettings& s = c.settings;
        const PlainSums want = plain_sums(p, r, c.pairs, s.entry == HeKernelEntry::BelowDiagonal, s.kernel_scale,
                                          s.product_scale, s.max_abs_entry);
        expect_sums(he_normal_equations(pointers(p), r, s), want, c.what);
        // Guards the case itself: if the cut-off kept none or all of the 40 draws, agreement would
        // say nothing about passing pairs over.
        if (s.max_abs_entry < 1.0) {
            EXPECT_GT(want.Z.rows(), 0) << c.what;
            EXPECT_LT(want.Z.rows(), 40) << c.what;
        }
    }
}

TEST(HeRegressionCore, DrawsFromOneSeedRepeatBitForBit) {
    const Problem p = small_problem(12);
    const Eigen::VectorXd r = qr_residuals(p);
    std::vector<Eigen::MatrixXf> single = {p.kernels[0].cast<float>(), p.kernels[1].cast<float>()};
    const std::vector<const Eigen::MatrixXf*> kf = {&single[0], &single[1]};
    // Copies all of G, including the triangle expect_sums leaves out, then h and ww. For two
    // kernels that is 9 + 3 + 1 = 13 doubles. Comparing bytes tells 0.0 from -0.0, which == does
    // not.
    auto bytes = [](const HeNormalEquations& s) {
        std::vector<unsigned char> out(sizeof(double) * static_cast<std::size_t>(s.G.size() + s.h.size() + 1));
        std::memcpy(out.data(), s.G.data(), sizeof(double) * static_cast<std::size_t>(s.G.size()));
        std::memcpy(out.data() + sizeof(double) * s.G.size(), s.h.data(),
                    sizeof(double) * static_cast<std::size_t>(s.h.size()));
        std::memcpy(out.data() + sizeof(double) * (s.G.size() + s.h.size()), &s.ww, sizeof(double));
        return out;
    };
    for (HePairRule rule : {HePairRule::DrawModuloN, HePairRule::DrawRowThenColumn}) {
        HePairSettings s;
        s.rule = rule, s.pairs = 25, s.seed = 31;
        const HeNormalEquations once = he_normal_equations(pointers(p), r, s);
        EXPECT_EQ(bytes(he_normal_equations(pointers(p), r, s)), bytes(once));
        // Float kernels are compared only with themselves, as their rounded entries need not give
        // the double sums.
        EXPECT_EQ(bytes(he_normal_equations(kf, r, s)), bytes(he_normal_equations(kf, r, s)));
        s.seed = 32;
        // Without this check, code that ignored the seed would still pass.
        EXPECT_NE(bytes(he_normal_equations(pointers(p), r, s)), bytes(once));
    }
}

TEST(HeRegressionCore, InvalidInputThrows) {
    const Problem p = small_problem(12);
    const Eigen::VectorXd r = qr_residuals(p);
    Eigen::VectorXd r_nan = r;
    r_nan[4] = std::numeric_limits<double>::quiet_NaN();
    const Eigen::MatrixXd K_short = p.kernels[0].topLeftCorner(11, 11);
    const Eigen::VectorXd one_record = r.head(1);
    // Starts from the defaults and changes only what the case names, so the throw can be tied to
    // that setting.
    auto with = [](auto change) {
        HePairSettings s;
        change(s);
        return s;
    };
    struct Case {
        const char* what;
        std::vector<const Eigen::MatrixXd*> kernels;
        const Eigen::VectorXd* r;
        HePairSettings settings;
    };
    const Case cases[] = {
        {"kernel not n x n", {&p.kernels[0], &K_short}, &r, {}},
        {"missing kernel", {&p.kernels[0], nullptr}, &r, {}},
        {"residual not finite", pointers(p), &r_nan, {}},
        {"negative pair count", pointers(p), &r, with([](HePairSettings& s) { s.pairs = -1; })},
        {"stride 0", pointers(p), &r, with([](HePairSettings& s) { s.stride = 0; })},
        {"draws from one record", {}, &one_record, with([](HePairSettings& s) {
             // One record has no pair: both words modulo 1 are 0, so a loop waiting for i < j
             // would never end. The kernel list is empty so that no kernel shape can cause the
             // throw.
             s.rule = HePairRule::DrawModuloN, s.pairs = 3;
         })},
        {"scale not finite", pointers(p), &r,
         with([](HePairSettings& s) { s.product_scale = std::numeric_limits<double>::infinity(); })},
        {"cut-off NaN", pointers(p), &r,
         with([](HePairSettings& s) { s.max_abs_entry = std::numeric_limits<double>::quiet_NaN(); })},
    };
    for (const Case& c : cases)
        EXPECT_THROW(he_normal_equations(c.kernels, *c.r, c.settings), std::runtime_error) << c.what;

    Eigen::VectorXd y_nan = p.y;
    y_nan[0] = std::numeric_limits<double>::quiet_NaN();
    Eigen::MatrixXd X_inf = p.X;
    X_inf(3, 1) = -std::numeric_limits<double>::infinity();
    EXPECT_THROW(least_squares_residuals(p.X.topRows(11), p.y, LeastSquaresRidge::Always), std::runtime_error);
    EXPECT_THROW(least_squares_residuals(p.X, y_nan, LeastSquaresRidge::Never), std::runtime_error);
    EXPECT_THROW(least_squares_residuals(X_inf, p.y, LeastSquaresRidge::AfterFailedFactor), std::runtime_error);
    // A slope about a centre is defined for one kernel; two kernels are an error, unlike the flat
    // kernel, which gives an empty result.
    EXPECT_THROW(he_slope_about(he_normal_equations(pointers(p), r, HePairSettings{}), 0.0), std::runtime_error);
}

TEST(HeRegressionCore, ResidualsWithoutColumnsOrWithARefusedFactor) {
    const Problem p = small_problem(12);
    // With nothing to fit, y must come back unchanged, hence exact equality.
    EXPECT_EQ(least_squares_residuals(Eigen::MatrixXd(12, 0), p.y, LeastSquaresRidge::Always).r, p.y);
    // A column a million times the other's scale and a zero column: with the
    // ridge the zero column's pivot is far below the pivot rule, so y is only centred.
    Eigen::MatrixXd X = Eigen::MatrixXd::Zero(12, 2);
    X.col(0).setConstant(1e4);
    const LeastSquaresResiduals centred = least_squares_residuals(X, p.y, LeastSquaresRidge::Always);
    // Both ways end at the same residuals to 1e-9, so only this flag tells a caller that the
    // factor was refused.
    EXPECT_FALSE(centred.solved);
    EXPECT_LT((centred.r - (p.y.array() - p.y.mean()).matrix()).norm(), 1e-12);
    // The same design without the ridge is solved as it is: the constant column
    // alone takes the mean out.
    const LeastSquaresResiduals plain = least_squares_residuals(X, p.y, LeastSquaresRidge::AfterFailedFactor);
    EXPECT_TRUE(plain.solved);
    EXPECT_LT((plain.r - centred.r).norm(), 1e-9);
}

}  // namespace

}  // namespace quennix
