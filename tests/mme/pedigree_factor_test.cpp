#include "mme/pedigree_factor.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "random_pedigree.h"

namespace quennix {

namespace {

struct Animal {
    int sire, dam;  // -1 unknown; parents listed first
};

// A by the tabular method, then A-inverse by Henderson's rules with the
// inbreeding it gives: T' Delta^-1 T, T unit lower triangular with -1/2
// towards each known parent.
struct Pedigree {
    Eigen::MatrixXd A;
    SpMat Ainv;
    explicit Pedigree(const std::vector<Animal>& animals) {
        const int n = static_cast<int>(animals.size());
        A = Eigen::MatrixXd::Zero(n, n);
        for (int i = 0; i < n; ++i) {
            const auto [s, d] = animals[static_cast<std::size_t>(i)];
            for (int j = 0; j < i; ++j) {
                const double v = 0.5 * ((s >= 0 ? A(j, s) : 0.0) + (d >= 0 ? A(j, d) : 0.0));
                A(i, j) = A(j, i) = v;
            }
            A(i, i) = 1.0 + (s >= 0 && d >= 0 ? 0.5 * A(s, d) : 0.0);
        }
        std::vector<Eigen::Triplet<double>> t, dinv;
        for (int i = 0; i < n; ++i) {
            const auto [s, d] = animals[static_cast<std::size_t>(i)];
            const double Fs = s >= 0 ? A(s, s) - 1.0 : 0.0, Fd = d >= 0 ? A(d, d) - 1.0 : 0.0;
            const double delta = s >= 0 && d >= 0 ? 0.5 - 0.25 * (Fs + Fd)
                                 : s >= 0     ? 0.75 - 0.25 * Fs
                                 : d >= 0     ? 0.75 - 0.25 * Fd
                                              : 1.0;
            t.emplace_back(i, i, 1.0);
            if (s >= 0) t.emplace_back(i, s, -0.5);
            if (d >= 0) t.emplace_back(i, d, -0.5);
            dinv.emplace_back(i, i, 1.0 / delta);
        }
        SpMat T(n, n), D(n, n);
        T.setFromTriplets(t.begin(), t.end());
        D.setFromTriplets(dinv.begin(), dinv.end());
        Ainv = SpMat(T.transpose() * D * T);
        Ainv.makeCompressed();
    }
};

// Founders, full and half sibs, a sire with several dams, a grandsire mated
// to his granddaughter, animals with one parent known.
std::vector<Animal> small_pedigree() {
    return {{-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}, {0, 1}, {0, 2}, {0, 3}, {4, 5}, {0, 7},
            {7, -1},  {-1, 6},  {4, 5},   {8, 9},   {-1, -1}, {11, 13}, {12, 10}};
}

TEST(PedigreeFactor, SolvesWithTheRelationshipMatrixInAnyOrder) {
    const Pedigree ped(small_pedigree());
    const int n = static_cast<int>(ped.A.rows());
    std::vector<int> perm(static_cast<std::size_t>(n));
    std::iota(perm.begin(), perm.end(), 0);
    std::mt19937 rng(5);
    for (const bool shuffled : {false, true}) {
        SCOPED_TRACE(shuffled);
        if (shuffled) std::shuffle(perm.begin(), perm.end(), rng);  // offspring before parents too
        Eigen::PermutationMatrix<Eigen::Dynamic, Eigen::Dynamic, int> P(n);
        for (int i = 0; i < n; ++i) P.indices()[i] = perm[static_cast<std::size_t>(i)];
        SpMat Ainv;
        Ainv = ped.Ainv.twistedBy(P);
        const Eigen::MatrixXd A = P * ped.A * P.transpose();
        PedigreeFactor F;
        ASSERT_TRUE(F.recover(Ainv));
        EXPECT_EQ(F.size(), n);
        const Eigen::MatrixXd X = Eigen::MatrixXd::Random(n, 3);
        Eigen::MatrixXd Y;
        F.solve(X, Y);
        EXPECT_LT((Y - A * X).norm(), 1e-12 * (A * X).norm());
        EXPECT_NEAR(F.log_det(), -std::log(A.determinant()), 1e-12);
    }
}

TEST(PedigreeFactor, RefusesWhatIsNotAPedigreeInverse) {
    // Four animals all linked (a dense block, as an H-inverse's genotyped ones).
    Eigen::MatrixXd dense = Eigen::MatrixXd::Constant(4, 4, 0.3);
    dense.diagonal().setConstant(2.0);
    PedigreeFactor F;
    EXPECT_FALSE(F.recover(dense.sparseView()));
    EXPECT_EQ(F.size(), 0);
    // A pivot that is not positive.
    const Pedigree ped(small_pedigree());
    SpMat bad = ped.Ainv;
    bad.coeffRef(15, 15) = -1.0;
    EXPECT_FALSE(F.recover(bad));
    EXPECT_FALSE(F.recover(SpMat(3, 4)));
}

// A large random pedigree (parents drawn from the animals before, some
// unknown): the solves spread each generation over the threads and must give
// the same digits on one thread and on four, and solve with the inverse
// (checked by multiplying back with it).
TEST(PedigreeFactor, LargePedigreeSolvesTheSameOnAnyThreadCount) {
    const int n = 30000;
    testped::FixtureDraws draws(11);
    const SpMat Ainv = testped::sparse_random_pedigree_ainv(n, 500, 3000, draws);
    PedigreeFactor F;
    ASSERT_TRUE(F.recover(Ainv));
    const int k = 5;
    const Eigen::MatrixXd X = Eigen::MatrixXd::Random(n, k);
    const int threads = omp_get_max_threads();
    Eigen::MatrixXd one, four;
    omp_set_num_threads(1);
    F.solve(X, one);
    omp_set_num_threads(4);
    F.solve(X, four);
    omp_set_num_threads(threads);
    EXPECT_LT((Ainv * one - X).norm(), 1e-10 * X.norm());
    EXPECT_EQ(one, four);
}

}  // namespace

}  // namespace quennix
