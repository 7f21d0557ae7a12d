#include "numerics/selected_inverse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "numerics/sparse_cholesky.h"
#include "random_pedigree.h"

namespace quennix {

namespace {

using Matrix = SparseCholesky::Matrix;

using Draws = testped::FixtureDraws;

// The single-trait animal model's coefficient matrix
//   [X'X  X'Z; Z'X  Z'Z + lambda Ainv]
// for N animals with random parents (Henderson's rules, no inbreeding), records
// on animals i % 5 != 3, an intercept, a three-level herd and a covariate.
Eigen::MatrixXd animal_model_C(int N, std::uint64_t seed) {
    Draws draws(seed);
    const Eigen::MatrixXd Ainv = testped::random_pedigree(N, std::max(4, N / 6), draws).ainv();
    std::vector<int> recorded;
    for (int a = 0; a < N; ++a)
        if (a % 5 != 3) recorded.push_back(a);
    const int nobs = static_cast<int>(recorded.size()), p = 4;
    Eigen::MatrixXd X = Eigen::MatrixXd::Zero(nobs, p), Z = Eigen::MatrixXd::Zero(nobs, N);
    for (int r = 0; r < nobs; ++r) {
        const int herd = draws.below(3);
        X(r, 0) = 1.0;
        if (herd > 0) X(r, herd) = 1.0;
        X(r, 3) = 20.0 + 5.0 * draws.uniform();
        Z(r, recorded[r]) = 1.0;
    }
    const double lambda = 1.1 / 0.6;
    Eigen::MatrixXd C(p + N, p + N);
    C << X.transpose() * X, X.transpose() * Z, Z.transpose() * X, Z.transpose() * Z + lambda * Ainv;
    return C;
}

// Symmetric, diagonally dominant: positive definite with the given off-diagonal pattern.
Eigen::MatrixXd dominant(int n, const std::vector<std::pair<int, int>>& edges, std::uint64_t seed) {
    Draws draws(seed);
    Eigen::MatrixXd C = Eigen::MatrixXd::Zero(n, n);
    for (const auto& [i, j] : edges) C(i, j) = C(j, i) = draws.uniform() - 0.6;
    for (int i = 0; i < n; ++i) C(i, i) = C.row(i).cwiseAbs().sum() + 0.5 + draws.uniform();
    return C;
}

Eigen::MatrixXd chain(int n) {
    std::vector<std::pair<int, int>> e;
    for (int i = 0; i + 1 < n; ++i) e.emplace_back(i, i + 1);
    return dominant(n, e, 3);
}

Eigen::MatrixXd star(int n) {
    std::vector<std::pair<int, int>> e;
    for (int i = 1; i < n; ++i) e.emplace_back(0, i);
    return dominant(n, e, 5);
}

Eigen::MatrixXd dense_block(int n) {
    std::vector<std::pair<int, int>> e;
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j) e.emplace_back(i, j);
    return dominant(n, e, 7);
}

Eigen::MatrixXd random_sparse(int n, double density, std::uint64_t seed) {
    Draws draws(seed);
    std::vector<std::pair<int, int>> e;
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j)
            if (draws.uniform() < density) e.emplace_back(i, j);
    return dominant(n, e, seed + 1);
}

// A band of width 3 under a scrambled numbering: the fill-reducing ordering has
// to undo the scramble.
Eigen::MatrixXd scrambled_band(int n) {
    Draws draws(13);
    std::vector<int> label(n);
    for (int i = 0; i < n; ++i) label[i] = i;
    for (int i = n - 1; i > 0; --i) std::swap(label[i], label[draws.below(i + 1)]);
    std::vector<std::pair<int, int>> e;
    for (int i = 0; i < n; ++i)
        for (int d = 1; d <= 3 && i + d < n; ++d) e.emplace_back(label[i], label[i + d]);
    return dominant(n, e, 17);
}

// One supernode below the root wider and taller than one BLAS panel, alone on
// its level of the tree so that several threads share its products: a dense
// block of 150 tied to 140 variables of a dense block of 200.
Eigen::MatrixXd two_dense_blocks() {
    const int a = 150, b = 200;
    std::vector<std::pair<int, int>> e;
    for (int i = 0; i < a + b; ++i)
        for (int j = i + 1; j < (i < a ? a + 140 : a + b); ++j) e.emplace_back(i, j);
    return dominant(a + b, e, 29);
}

struct Case {
    std::string name;
    std::function<Eigen::MatrixXd()> make;
    bool relaxed = true;   // CHOLMOD's merging of small supernodes
    int widest = 0;        // when set, the widest supernode's columns (checked)
    bool permuted = false; // the ordering moves most rows (checked)
};

Matrix sparse(const Eigen::MatrixXd& A) {
    Matrix S = A.sparseView(0.0, 0.0);
    S.makeCompressed();
    return S;
}

TEST(SelectedInverse, EqualsTheDenseInverseOnTheFactorPattern) {
    const std::vector<Case> cases = {
        {"animal model, 30 animals", [] { return animal_model_C(30, 11); }},
        {"animal model, 120 animals", [] { return animal_model_C(120, 23); }},
        {"animal model, 300 animals", [] { return animal_model_C(300, 37); }},
        {"chain", [] { return chain(70); }},
        {"star", [] { return star(60); }},
        {"dense block", [] { return dense_block(45); }},
        {"diagonal", [] { return dominant(25, {}, 9); }},
        {"1 x 1", [] { return Eigen::MatrixXd::Constant(1, 1, 2.5); }},
        {"random sparse", [] { return random_sparse(150, 0.03, 21); }},
        // Unrelaxed, every supernode is one column. With any coupling the root
        // takes its last child along (that adds no zero), so the star keeps one
        // pair and single columns elsewhere.
        {"single-column supernodes", [] { return dominant(25, {}, 9); }, false, 1},
        {"single columns but the root", [] { return star(40); }, false, 2},
        {"heavily permuted", [] { return scrambled_band(90); }, true, 0, true},
        {"wide and tall supernodes", two_dense_blocks},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Eigen::MatrixXd C = c.make();
        const Eigen::Index n = C.rows();
        const Eigen::LLT<Eigen::MatrixXd> dense(C);
        ASSERT_EQ(dense.info(), Eigen::Success);
        const Eigen::MatrixXd Cinv = dense.solve(Eigen::MatrixXd::Identity(n, n));
        const Matrix Cs = sparse(C);

        SparseCholesky chol;
        chol.relax_supernodes(c.relaxed);
        ASSERT_TRUE(chol.factorize(Cs));
        SelectedInverse one, three, narrow;
        ASSERT_TRUE(chol.selected_inverse(1, &one));
        ASSERT_TRUE(chol.selected_inverse(3, &three));
        // Z_II gathered a few columns at a time (one column below 150 rows).
        ASSERT_TRUE(chol.selected_inverse(3, &narrow, 1200));
        ASSERT_EQ(one.size(), n);
        EXPECT_EQ(one.non_finite(), 0);
        if (c.widest > 0) {
            EXPECT_EQ(one.widest_supernode(), c.widest);
            EXPECT_EQ(one.supernodes(), n - c.widest + 1);
        }
        if (c.permuted) {
            int moved = 0;
            for (Eigen::Index k = 0; k < n; ++k) moved += one.ordering()[k] != k;
            EXPECT_GT(moved, n * 3 / 4);
        }

        // Every entry on L's pattern, against the scale of its row and column.
        const Matrix Z = one.on_pattern(), Z3 = three.on_pattern(), Zn = narrow.on_pattern();
        ASSERT_EQ(Z.nonZeros(), Z3.nonZeros());
        ASSERT_EQ(Z.nonZeros(), Zn.nonZeros());
        EXPECT_GE(Z.nonZeros(), Cs.nonZeros());
        double worst = 0.0, worst_threads = 0.0, worst_narrow = 0.0;
        for (Eigen::Index j = 0; j < n; ++j) {
            Matrix::InnerIterator it3(Z3, j), itn(Zn, j);
            for (Matrix::InnerIterator it(Z, j); it; ++it, ++it3, ++itn) {
                const double scale = std::sqrt(Cinv(it.row(), it.row()) * Cinv(j, j));
                worst = std::max(worst, std::abs(it.value() - Cinv(it.row(), j)) / scale);
                worst_threads = std::max(worst_threads, std::abs(it.value() - it3.value()) / scale);
                worst_narrow = std::max(worst_narrow, std::abs(itn.value() - Cinv(itn.row(), j)) / scale);
            }
        }
        EXPECT_LT(worst, 1e-10);
        EXPECT_LT(worst_narrow, 1e-10);
        EXPECT_EQ(narrow.non_finite(), 0);
        EXPECT_LT(worst_threads, 1e-12);

        const Eigen::VectorXd d = one.diagonal();
        EXPECT_LT(((d - Cinv.diagonal()).array() / Cinv.diagonal().array()).abs().maxCoeff(), 1e-10);

        // Every entry of C's pattern is reachable, and sum(M .* C^-1) for M on it.
        Draws draws(41);
        Matrix M = Cs;
        for (Eigen::Index j = 0; j < n; ++j)
            for (Matrix::InnerIterator it(M, j); it; ++it) {
                it.valueRef() = it.row() >= j ? draws.uniform() - 0.3 : 0.0;
                double v = 0.0;
                ASSERT_TRUE(one.entry(it.row(), j, &v));
                EXPECT_LT(std::abs(v - Cinv(it.row(), j)), 1e-10 * std::sqrt(Cinv(it.row(), it.row()) * Cinv(j, j)));
            }
        const Eigen::MatrixXd Md = Eigen::MatrixXd(M);
        const Matrix Msym = sparse(Md + Eigen::MatrixXd(Md.triangularView<Eigen::StrictlyLower>()).transpose());
        const double expected = (Eigen::MatrixXd(Msym).cwiseProduct(Cinv)).sum();
        const double got = one.weighted_sum(Msym);
        EXPECT_NEAR(got, expected, 1e-10 * (Eigen::MatrixXd(Msym).cwiseAbs().cwiseProduct(Cinv.cwiseAbs())).sum());
        EXPECT_NEAR(three.weighted_sum(Msym), got, 1e-12 * std::abs(got) + 1e-300);
    }
}

// Over the factor's own values the inverse is the same to the last bit; the
// factorisation is spent (solves refused) until the next one, which is whole
// again. A copy of the result stands on its own.
TEST(SelectedInverse, InPlaceEqualsTheCopyAndSpendsTheFactor) {
    const Eigen::MatrixXd C = animal_model_C(120, 23);
    const Matrix Cs = sparse(C);
    SparseCholesky chol;
    ASSERT_TRUE(chol.factorize(Cs));
    SelectedInverse copied, in_place;
    ASSERT_TRUE(chol.selected_inverse(2, &copied));
    Eigen::VectorXd x;
    const Eigen::VectorXd b = Eigen::VectorXd::LinSpaced(C.rows(), -1.0, 2.0);
    ASSERT_TRUE(chol.solve(b, x));
    ASSERT_TRUE(chol.selected_inverse_in_place(2, &in_place));
    EXPECT_FALSE(chol.ok());
    EXPECT_FALSE(chol.solve(b, x));
    EXPECT_FALSE(chol.selected_inverse_in_place(2, &in_place));
    const Matrix a = copied.on_pattern(), c = in_place.on_pattern();
    ASSERT_EQ(a.nonZeros(), c.nonZeros());
    EXPECT_TRUE(std::equal(a.valuePtr(), a.valuePtr() + a.nonZeros(), c.valuePtr()));
    const SelectedInverse kept = in_place;
    ASSERT_TRUE(chol.factorize(Cs));
    ASSERT_TRUE(chol.solve(b, x));
    EXPECT_LT((x - Eigen::LLT<Eigen::MatrixXd>(C).solve(b)).norm(), 1e-12 * x.norm());
    EXPECT_TRUE(kept.diagonal() == copied.diagonal());
}

TEST(SelectedInverse, EntriesOffThePatternAreRefused) {
    const Eigen::MatrixXd C = chain(30);
    SparseCholesky chol;
    ASSERT_TRUE(chol.factorize(sparse(C)));
    SelectedInverse Z;
    ASSERT_TRUE(chol.selected_inverse(2, &Z));
    double v = 0.0;
    EXPECT_FALSE(Z.entry(0, 29, &v));  // a chain's factor has no fill
    EXPECT_FALSE(Z.entry(0, 30, &v));
    Matrix M(30, 30);
    M.insert(29, 0) = 1.0;
    EXPECT_TRUE(std::isnan(Z.weighted_sum(M)));
}

TEST(SelectedInverse, NonFiniteEntriesAreCountedAndIndefiniteMatricesFailAtTheFactorisation) {
    // Pivots that factor but whose inverse overflows.
    Eigen::MatrixXd C = chain(12);
    C(4, 4) = 1e-320;
    C(4, 3) = C(3, 4) = C(4, 5) = C(5, 4) = 0.0;
    SparseCholesky chol;
    ASSERT_TRUE(chol.factorize(sparse(C)));
    SelectedInverse Z;
    ASSERT_TRUE(chol.selected_inverse(1, &Z));
    EXPECT_GE(Z.non_finite(), 1);
    EXPECT_FALSE(std::isfinite(Z.diagonal()(4)));
    EXPECT_TRUE(std::isfinite(Z.diagonal()(0)));

    Eigen::MatrixXd bad = chain(12);
    bad(6, 6) = -1.0;
    ASSERT_FALSE(chol.factorize(sparse(bad)));
    EXPECT_FALSE(chol.selected_inverse(1, &Z));
}

}  // namespace

}  // namespace quennix
