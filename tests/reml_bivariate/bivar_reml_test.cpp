/*
 * Checks the two-trait REML model against likelihoods and optima computed separately in the tests.
 * Single evaluations are compared with dense formulas at fixed theta, then whole fits are compared
 * with a Nelder-Mead search over a likelihood rotated onto the eigenvectors of A. Further fits
 * change units, record order, trait order or matrix precision and must give matching estimates.
 * Throughout, theta holds two log variances and an atanh correlation for the genetic part, then
 * the same three for the residual part, while params holds the variances and covariances in that
 * order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <vector>

#include "bivar_fixture.h"
#include "reml_bivariate/bivar_reml.h"

namespace quennix {
namespace {

using bivar_test::TwoTraitData;

// Fixes the remaining constructor settings, so that fits made through it differ only in their
// data, method, ratio and max_rank.
BivarREML model_of(const TwoTraitData& d, BivarDenseREMLMethod method = BIVAR_CHOLESKY, double ratio = 0.95,
                   int max_rank = 800) {
    return BivarREML(d.y1, d.y2, d.A, d.X1, d.X2, 200, 1e-6, false, nullptr, method, "cholesky", ratio, max_rank, 48);
}

TEST(BivarModel, ConstructorsRefuseInconsistentInputs) {
    const TwoTraitData d = bivar_test::simulate_two_traits(10, Eigen::Matrix2d::Identity(), Eigen::Matrix2d::Identity(), 1);
    const Eigen::VectorXd y9 = d.y2.head(9);
    struct Case {
        Eigen::VectorXd y2;
        Eigen::MatrixXd A, X2;
        const char* message;
    };
    // Each case spoils one input and leaves the others valid, so the message shows which check
    // fired. An empty A is told apart from an A of the wrong size.
    const std::vector<Case> cases = {
        {d.y2, Eigen::MatrixXd(), d.X2, "A (relationship matrix) must be provided."},
        {y9, d.A, d.X2, "y1 and y2 must have the same length."},
        {d.y2, d.A, d.X2.topRows(9), "X1 and X2 must have n rows."},
        {d.y2, d.A.topLeftCorner(9, 9), d.X2, "A (relationship matrix) must be n x n"},
    };
    for (const Case& c : cases) {
        try {
            BivarREML m(d.y1, c.y2, c.A, d.X1, c.X2, 10, 1e-6, false, nullptr);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // The exact comparison after a round trip through float works only because the simulated A has
    // entries that float can represent. The stacked design is block diagonal: trait 1 fills rows
    // 0-9 of its two columns, trait 2 fills rows 10-19 of the third, and the other blocks must be
    // zero.
    const BivarREML f(d.y1, d.y2, Eigen::MatrixXf(d.A.cast<float>()), d.X1, d.X2, 10, 1e-6, false, nullptr);
    EXPECT_EQ(f.relationship_as_double(), d.A);
    EXPECT_EQ(f.X().rows(), 20);
    EXPECT_EQ(f.X().cols(), 3);
    EXPECT_EQ(f.X().topRightCorner(10, 1).norm(), 0.0);
    EXPECT_EQ(f.X().bottomLeftCorner(10, 2).norm(), 0.0);
}

TEST(BivarModel, ResultAtThetaZeroAndEnsurePD) {
    // At theta = 0 the variances are exp(0) = 1 and the covariances are tanh(0) * 1 = 0, hence
    // h2_1 = 1 / (1 + 1) = 0.5. No phenotypes are passed in, so rP_raw stays NaN.
    const BivarREMLResult r = BivarREML::make_result_from_theta(Eigen::VectorXd::Zero(6), Eigen::MatrixXd::Zero(6, 6),
                                                                -1.0, true, 3, "x");
    const std::vector<double> expected = {1, 1, 0, 1, 1, 0};
    for (int i = 0; i < 6; ++i) {
        EXPECT_NEAR(r.params[i], expected[i], 1e-15);
        EXPECT_EQ(r.params_se[i], 0.0);
    }
    EXPECT_EQ(r.rG, 0.0);
    EXPECT_EQ(r.rP, 0.0);
    EXPECT_DOUBLE_EQ(r.h2_1, 0.5);
    EXPECT_TRUE(std::isnan(r.rP_raw));
    struct Case {
        Eigen::Matrix2d M;
        double added;
    };
    // The amount added to the diagonal is 1e-8 minus the smallest eigenvalue when that eigenvalue
    // is too small. The eigenvalues are 0 and 2 in the first case, 1 and 2 in the second, and -1
    // and 3 in the third, where 1 + 1e-8 is added. The covariance itself must not change.
    const std::vector<Case> cases = {{(Eigen::Matrix2d() << 1, 1, 1, 1).finished(), 1e-8},
                                     {(Eigen::Matrix2d() << 2, 0, 0, 1).finished(), 0.0},
                                     {(Eigen::Matrix2d() << 1, 2, 2, 1).finished(), 1.0 + 1e-8}};
    for (const Case& c : cases) {
        Eigen::Matrix2d M = c.M;
        BivarREML::ensurePD(M);
        EXPECT_NEAR(M(0, 0) - c.M(0, 0), c.added, 1e-14);
        EXPECT_NEAR(M(1, 1) - c.M(1, 1), c.added, 1e-14);
        EXPECT_EQ(M(0, 1), c.M(0, 1));
    }
}

// logL, score and AI at given theta against the textbook formulas on V formed
// in the test: the score by central differences of the reference logL, the AI
// as y'P dV_k P dV_l P y / 2 with dV_k by central differences of V.
TEST(BivarModel, EvaluationsEqualTheDenseFormulas) {
    Eigen::Matrix2d G0, R0;
    G0 << 1.0, 0.4, 0.4, 2.0;
    R0 << 1.5, -0.3, -0.3, 0.8;
    const TwoTraitData d = bivar_test::simulate_two_traits(20, G0, R0, 7);
    const BivarREML model = model_of(d);
    const std::vector<std::vector<double>> thetas = {
        {0, 0, 0, 0, 0, 0}, {0.3, -0.5, 0.8, 0.1, 0.6, -0.4}, {-1.5, 0.7, -1.2, 0.9, -0.2, 1.1}};
    Eigen::VectorXd y(40);
    // Trait 1's 20 values come first, then trait 2's.
    y << d.y1, d.y2;
    for (const auto& t : thetas) {
        const Eigen::VectorXd theta = Eigen::Map<const Eigen::VectorXd>(t.data(), 6);
        const bivar_test::Reference ref = bivar_test::reference_reml(d, theta);
        Eigen::VectorXd fd_score(6);
        Eigen::MatrixXd PdVPy(40, 6);
        for (int k = 0; k < 6; ++k) {
            const double h = 1e-5;
            Eigen::VectorXd up = theta, down = theta;
            up[k] += h;
            down[k] -= h;
            fd_score[k] = (bivar_test::reference_reml(d, up).logL - bivar_test::reference_reml(d, down).logL) / (2 * h);
            const Eigen::MatrixXd dV = (bivar_test::kron_V(d.A, up) - bivar_test::kron_V(d.A, down)) / (2 * h);
            // Column k holds P dV_k P y. The columns are completed before the AI loop, which takes
            // the dot product of one with dV_k P y.
            PdVPy.col(k) = ref.P * dV * ref.Py;
        }
        Eigen::MatrixXd AI(6, 6);
        for (int k = 0; k < 6; ++k)
            for (int l = 0; l < 6; ++l) {
                const Eigen::MatrixXd dVk = (bivar_test::kron_V(d.A, theta + 1e-5 * Eigen::VectorXd::Unit(6, k)) -
                                             bivar_test::kron_V(d.A, theta - 1e-5 * Eigen::VectorXd::Unit(6, k))) /
                                            2e-5;
                AI(k, l) = 0.5 * (dVk * ref.Py).dot(PdVPy.col(l));
            }
        // Both values of the last flag must give the same likelihood and derivatives.
        for (const bool llt : {true, false}) {
            const BivarREML::BivarDenseEval e = model.eval_full_dense_theta(theta, true, llt);
            ASSERT_TRUE(e.ok);
            EXPECT_NEAR(e.logL, ref.logL, 1e-9 * std::fabs(ref.logL));
            // This limit is looser than the one for AI because dividing by 2h = 2e-5 magnifies the
            // rounding error of the reference logL 50,000 times.
            EXPECT_LT((e.score - fd_score).norm(), 1e-5 * std::max(1.0, fd_score.norm()));
            EXPECT_LT((e.AI - AI).norm(), 1e-7 * AI.norm());
            EXPECT_EQ(e.AI, e.AI.transpose());
            // Without derivatives the score stays at zero, while logL must not depend on whether
            // they were requested.
            const BivarREML::BivarDenseEval plain = model.eval_full_dense_theta(theta, false, llt);
            EXPECT_EQ(plain.score.norm(), 0.0);
            EXPECT_NEAR(plain.logL, e.logL, 1e-12 * std::fabs(e.logL));
        }
        const BivarREML::BivarDenseEval eig = model.eval_eigen_theta(theta, true);
        ASSERT_TRUE(eig.ok);
        EXPECT_NEAR(eig.logL, ref.logL, 1e-8 * std::fabs(ref.logL));
        EXPECT_LT((eig.score - fd_score).norm(), 1e-5 * std::max(1.0, fd_score.norm()));
        EXPECT_LT((eig.AI - AI).norm(), 1e-7 * AI.norm());
    }
}

// The REML optimum found independently: the likelihood on the eigenvectors of
// A computed record by record (Eigen's own eigensolver), maximised by
// Nelder-Mead with restarts.
class RotatedReference {
public:
    // With A = U L U', multiplying by U' makes the records independent of each other, so record i
    // has the 2 x 2 covariance l_[i] * G0 + R0. U is orthogonal, so the likelihood is unchanged.
    // Row i of each rotated matrix or vector belongs to eigenvalue i.
    explicit RotatedReference(const TwoTraitData& d) {
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(d.A);
        l_ = es.eigenvalues();
        const Eigen::MatrixXd Ut = es.eigenvectors().transpose();
        X1_ = Ut * d.X1;
        X2_ = Ut * d.X2;
        y1_ = Ut * d.y1;
        y2_ = Ut * d.y2;
    }
    // Returns -0.5 * (log|V| + log|X'V^-1 X| + y'Py), leaving out the constant in 2 pi. The first
    // and last terms are built from sums over records, with y'Py obtained as y'V^-1 y - b'S^-1 b.
    // The fixed-size storage limits the two designs to 8 columns in total.
    double logL(const Eigen::VectorXd& theta) const {
        Eigen::Matrix2d G0, R0;
        bivar_test::natural(theta, G0, R0);
        using Small = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, 8, 8>;
        using SmallVector = Eigen::Matrix<double, Eigen::Dynamic, 1, 0, 8, 1>;
        const Eigen::Index n = l_.size(), p1 = X1_.cols(), p = p1 + X2_.cols();
        Small S = Small::Zero(p, p);
        SmallVector b = SmallVector::Zero(p);
        double logdet = 0.0, yVy = 0.0;
        for (Eigen::Index i = 0; i < n; ++i) {
            const Eigen::Matrix2d Vi = l_[i] * G0 + R0;
            const Eigen::Matrix2d Vinv = Vi.inverse();
            logdet += std::log(Vi.determinant());
            // Row 0 is trait 1 and row 1 is trait 2. Each row is nonzero only in the columns of
            // its own design, which gives the same block layout as the stacked X.
            Eigen::Matrix<double, 2, Eigen::Dynamic, 0, 2, 8> Xi = Eigen::MatrixXd::Zero(2, p);
            Xi.row(0).head(p1) = X1_.row(i);
            Xi.row(1).tail(p - p1) = X2_.row(i);
            const Eigen::Vector2d yi(y1_[i], y2_[i]);
            S += Xi.transpose() * Vinv * Xi;
            b += Xi.transpose() * Vinv * yi;
            yVy += yi.dot(Vinv * yi);
        }
        return -0.5 * (logdet + std::log(S.determinant()) + yVy - b.dot(S.ldlt().solve(b)));
    }
    // A simplex can flatten and stall before the optimum, so each restart builds a fresh one
    // around the last result. The first uses steps of 0.3 to cover distance and the next five use
    // 0.02 to refine.
    Eigen::VectorXd maximise(Eigen::VectorXd start) const {
        for (int restart = 0; restart < 6; ++restart) start = nelder_mead(start, restart == 0 ? 0.3 : 0.02);
        return start;
    }

private:
    // Minimises -logL over the six parameters. The start is vertex 0, and vertex i + 1 moves
    // parameter i by size. x and f must be updated together, because f[i] is trusted as the value
    // at x[i] and is not recomputed.
    Eigen::VectorXd nelder_mead(const Eigen::VectorXd& x0, double size) const {
        const int m = 6;
        std::vector<Eigen::VectorXd> x(m + 1, x0);
        std::vector<double> f(m + 1);
        for (int i = 0; i < m; ++i) x[i + 1][i] += size;
        for (int i = 0; i <= m; ++i) f[i] = -logL(x[i]);
        for (int iter = 0; iter < 20000; ++iter) {
            std::vector<int> order(m + 1);
            for (int i = 0; i <= m; ++i) order[i] = i;
            // Sorting indices leaves the vertices and their values in place.
            std::sort(order.begin(), order.end(), [&](int a, int b) { return f[a] < f[b]; });
            const int best = order[0], worst = order[m], second = order[m - 1];
            if (f[worst] - f[best] < 1e-13) break;
            // The centroid leaves out the worst vertex, so the search moves away from that vertex
            // through the opposite face.
            Eigen::VectorXd c = Eigen::VectorXd::Zero(m);
            for (int i = 0; i <= m; ++i)
                if (i != worst) c += x[i] / m;
            // On a line with the centroid at 0 and the worst vertex at -1, the reflection r lands
            // at 1, the expansion e at 2 and the contraction k at -0.5.
            const Eigen::VectorXd r = c + (c - x[worst]);
            const double fr = -logL(r);
            // Expansion is tried only after a reflection that beats the best vertex, and the
            // better of the two points is kept.
            if (fr < f[best]) {
                const Eigen::VectorXd e = c + 2.0 * (c - x[worst]);
                const double fe = -logL(e);
                if (fe < fr) x[worst] = e, f[worst] = fe;
                else x[worst] = r, f[worst] = fr;
            } else if (fr < f[second]) {
                x[worst] = r, f[worst] = fr;
            } else {
                const Eigen::VectorXd k = c + 0.5 * (x[worst] - c);
                const double fk = -logL(k);
                if (fk < f[worst]) {
                    x[worst] = k, f[worst] = fk;
                } else {
                    // When even the contraction fails to improve on the worst vertex, the simplex
                    // halves towards the best one. That vertex stays put, so the best value found
                    // is never lost.
                    for (int i = 0; i <= m; ++i)
                        if (i != best) x[i] = x[best] + 0.5 * (x[i] - x[best]), f[i] = -logL(x[i]);
                }
            }
        }
        // The last step may have changed the vertices after they were ranked, so the best one is
        // looked up again.
        int best = 0;
        for (int i = 1; i <= m; ++i)
            if (f[i] < f[best]) best = i;
        return x[best];
    }
    Eigen::VectorXd l_, y1_, y2_;
    Eigen::MatrixXd X1_, X2_;
};

// Natural parameters agree within tol of the scale of their trait(s).
void expect_same_estimates(const BivarREMLResult& a, const BivarREMLResult& b, double tol, const char* what) {
    // The scale comes from b, so b should be the trusted side. With phenotypic variances 3 and
    // 3.5, a covariance is allowed tol * sqrt(10.5), about 3.24 * tol. Correlations and
    // heritabilities have no units and use tol directly.
    const double s1 = b.params[0] + b.params[3], s2 = b.params[1] + b.params[4];
    const double scale[6] = {s1, s2, std::sqrt(s1 * s2), s1, s2, std::sqrt(s1 * s2)};
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(a.params[i], b.params[i], tol * scale[i]) << what << " param " << i;
    EXPECT_NEAR(a.rG, b.rG, tol) << what;
    EXPECT_NEAR(a.rE, b.rE, tol) << what;
    EXPECT_NEAR(a.h2_1, b.h2_1, tol) << what;
    EXPECT_NEAR(a.h2_2, b.h2_2, tol) << what;
}

TEST(BivarFit, CholeskyEigenAndLowRankReachTheIndependentOptimum) {
    Eigen::Matrix2d G0, R0;
    G0 << 1.0, 0.5, 0.5, 2.0;
    R0 << 2.0, -0.6, -0.6, 1.5;
    const TwoTraitData d = bivar_test::simulate_two_traits(300, G0, R0, 11);
    const RotatedReference reference(d);
    Eigen::VectorXd truth(6);
    // These are the simulation values in theta form. The genetic correlation is 0.5 / sqrt(2) =
    // 0.354, with atanh 0.369, and the residual one is -0.6 / sqrt(3) = -0.346, with atanh -0.361.
    // They only start the search; the optimum for this sample lies elsewhere.
    truth << std::log(1.0), std::log(2.0), std::atanh(0.5 / std::sqrt(2.0)), std::log(2.0), std::log(1.5),
        std::atanh(-0.6 / std::sqrt(3.0));
    const Eigen::VectorXd opt = reference.maximise(truth);
    const Eigen::VectorXd o = BivarREML::trans2orig(opt);
    // Only the fields that expect_same_estimates reads are filled in.
    BivarREMLResult ref;
    for (int i = 0; i < 6; ++i) ref.params[i] = o[i];
    ref.rG = o[2] / std::sqrt(o[0] * o[1]);
    ref.rE = o[5] / std::sqrt(o[3] * o[4]);
    ref.h2_1 = o[0] / (o[0] + o[3]);
    ref.h2_2 = o[1] / (o[1] + o[4]);

    const BivarREMLResult chol = model_of(d).fit();
    const BivarREMLResult eig = model_of(d, BIVAR_EIGEN).fit();
    EXPECT_TRUE(chol.converged);
    EXPECT_TRUE(eig.converged);
    EXPECT_EQ(chol.method, "dense Cholesky AI-REML");
    EXPECT_EQ(eig.method, "eigen-decomposition");
    expect_same_estimates(chol, ref, 1e-4, "cholesky");
    expect_same_estimates(eig, ref, 1e-4, "eigen");
    // logL at the estimates (in the traits' units): both at the optimum.
    EXPECT_NEAR(chol.logL, reference.logL(opt), 1e-6 * std::fabs(chol.logL));
    EXPECT_NEAR(eig.logL, reference.logL(opt), 1e-6 * std::fabs(eig.logL));
    // Standard errors from one information matrix at one point.
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(eig.params_se[i], chol.params_se[i], 1e-3 * chol.params_se[i]);

    // With ratio 1.0 and max_rank equal to the 300 records, neither setting calls for truncation,
    // so the low-rank fit can be held to 1e-6 of the Cholesky one.
    const BivarREMLResult low = model_of(d, BIVAR_LOWRANK, 1.0, 300).fit();
    EXPECT_EQ(low.method, "low-rank dense approximation");
    expect_same_estimates(low, chol, 1e-6, "low-rank");
    const BivarREMLResult direct = model_of(d, BIVAR_DIRECT).fit();
    expect_same_estimates(direct, chol, 1e-8, "direct");
}

// Metamorphic: units, record order, the order of the traits and the precision
// of the stored relationship matrix do not change the estimates.
TEST(BivarFit, UnitsRecordOrderTraitOrderAndPrecision) {
    Eigen::Matrix2d G0, R0;
    G0 << 1.0, -0.4, -0.4, 0.8;
    R0 << 1.0, 0.3, 0.3, 1.2;
    const TwoTraitData d = bivar_test::simulate_two_traits(120, G0, R0, 5);
    for (const BivarDenseREMLMethod method : {BIVAR_CHOLESKY, BIVAR_EIGEN}) {
        const BivarREMLResult base = model_of(d, method).fit();
        ASSERT_TRUE(base.converged);
        // Multiplying y1 and dividing y2 by u scales the first variance by u^2 and the second by
        // 1/u^2 and leaves the covariance alone. For u = 1e4 the factors are 1e8 and 1e-8. In logL
        // the shifts are -118 log u for trait 1, with two design columns, and +119 log u for trait
        // 2, with one, so the net change is log u.
        for (const double units : {1e4, 1e-4}) {
            TwoTraitData scaled = d;
            scaled.y1 *= units;
            scaled.y2 /= units;
            const BivarREMLResult r = model_of(scaled, method).fit();
            EXPECT_TRUE(r.converged);
            EXPECT_NEAR(r.rG, base.rG, 1e-6);
            EXPECT_NEAR(r.rE, base.rE, 1e-6);
            EXPECT_NEAR(r.h2_1, base.h2_1, 1e-6);
            EXPECT_NEAR(r.h2_2, base.h2_2, 1e-6);
            EXPECT_NEAR(r.params[0], base.params[0] * units * units, 1e-6 * r.params[0]);
            EXPECT_NEAR(r.params[1], base.params[1] / (units * units), 1e-6 * r.params[1]);
            EXPECT_NEAR(r.params[2], base.params[2], 1e-6 * std::fabs(base.params[2]));
            EXPECT_NEAR(r.params_se[0], base.params_se[0] * units * units, 1e-4 * r.params_se[0]);
            // logL moves by the log-Jacobian of the change of units.
            EXPECT_NEAR(r.logL, base.logL - (120 - 2) * std::log(units) + (120 - 1) * std::log(units), 1e-6 * std::fabs(base.logL));
        }
        TwoTraitData shuffled = d;
        std::vector<int> perm(120);
        // 37 shares no factor with 120, so the formula visits each index once: 11, 48, 85, 2 and
        // so on. A needs both its rows and its columns permuted to stay matched to the records.
        for (int i = 0; i < 120; ++i) perm[i] = (37 * i + 11) % 120;
        for (int i = 0; i < 120; ++i) {
            shuffled.y1[i] = d.y1[perm[i]];
            shuffled.y2[i] = d.y2[perm[i]];
            shuffled.X1.row(i) = d.X1.row(perm[i]);
            shuffled.X2.row(i) = d.X2.row(perm[i]);
            for (int j = 0; j < 120; ++j) shuffled.A(i, j) = d.A(perm[i], perm[j]);
        }
        expect_same_estimates(model_of(shuffled, method).fit(), base, 1e-6, "record order");

        const BivarREMLResult swapped =
            BivarREML(d.y2, d.y1, d.A, d.X2, d.X1, 200, 1e-6, false, nullptr, method).fit();
        // Swapping the traits exchanges the variances at 0 and 1 and at 3 and 4, while the
        // covariances at 2 and 5 belong to both traits and stay in place.
        const int mirror[6] = {1, 0, 2, 4, 3, 5};
        for (int i = 0; i < 6; ++i) {
            EXPECT_NEAR(swapped.params[i], base.params[mirror[i]], 1e-6 * (base.params[0] + base.params[1]));
            EXPECT_NEAR(swapped.params_se[i], base.params_se[mirror[i]], 1e-4 * base.params_se[mirror[i]]);
        }
        EXPECT_NEAR(swapped.h2_1, base.h2_2, 1e-6);

        const BivarREMLResult single = BivarREML(d.y1, d.y2, Eigen::MatrixXf(d.A.cast<float>()), d.X1, d.X2, 200,
                                                 1e-6, false, nullptr, method)
                                           .fit();
        expect_same_estimates(single, base, 1e-6, "float32");
    }
}

TEST(BivarFit, TheFitThrowsWhenNoEvaluationSucceeds) {
    const TwoTraitData d = bivar_test::simulate_two_traits(12, Eigen::Matrix2d::Identity(), Eigen::Matrix2d::Identity(), 3);
    TwoTraitData bad = d;
    // One NaN phenotype makes the likelihood NaN whatever theta is, so the fit has to throw
    // instead of returning estimates.
    bad.y1[3] = std::numeric_limits<double>::quiet_NaN();
    for (const BivarDenseREMLMethod method : {BIVAR_CHOLESKY, BIVAR_EIGEN}) {
        try {
            model_of(bad, method).fit();
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "dense bivariate REML: likelihood could not be evaluated at the start values");
        }
    }
    // A relationship matrix that is not positive semi-definite: V indefinite at the start.
    TwoTraitData indefinite = d;
    // The diagonal of V becomes the residual variance minus four times the genetic one, which is
    // negative unless the residual variance is more than four times as large.
    indefinite.A = -4.0 * Eigen::MatrixXd::Identity(12, 12);
    EXPECT_THROW(model_of(indefinite).fit(), std::runtime_error);
}

}  // namespace
}  // namespace quennix
