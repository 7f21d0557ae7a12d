// The two-trait model's matrix-free coefficient matrix and its preconditioner
// against Henderson's equations written densely, and the block products and
// block PCG they run on: every column as it would be alone, the same bytes on
// any thread count.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <vector>

#include "mme/bivar_mme_fixture.h"
#include "mme/c_solver.h"
#include "mme/detail/bivar_c_operator.h"
#include "mme/sparse_products.h"

namespace quennix {
namespace {

using namespace testbivar;

Eigen::Matrix2d g0_inverse_of(const Params2& q) {
    Eigen::Matrix2d G0;
    G0 << q.sa1, q.sa12, q.sa12, q.sa2;
    return G0.inverse();
}

Eigen::MatrixXd wavy_block(Eigen::Index rows, Eigen::Index cols) {
    Eigen::MatrixXd B(rows, cols);
    for (Eigen::Index c = 0; c < cols; ++c)
        for (Eigen::Index r = 0; r < rows; ++r) B(r, c) = std::sin(0.37 * static_cast<double>(r) + 1.3 * c) + 0.1 * c;
    return B;
}

TEST(BivarCOperator, ProductAndPreconditionerEqualHendersonsEquations) {
    const BivarModel m = make_bivar_model();
    const int p = m.pack.p, N = m.pack.N, dim = p + 2 * N;
    for (const Params2& q : {Params2{0.8, 0.4, 0.25, 1.2, 0.7, 0.2, true}, Params2{0.8, 0.4, 0.0, 1.2, 0.7, 0.0, true}}) {
        const Eigen::MatrixXd C = henderson_coefficients(m, q);
        const RInvCache cache = make_Rinv_cache(q.se1, q.se2, q.se12);
        const detail::BivarCOperator op(m.Ainv, nullptr, m.pack, cache, g0_inverse_of(q));
        ASSERT_EQ(op.size(), dim);
        const Eigen::MatrixXd in = wavy_block(dim, 3);
        Eigen::MatrixXd out;
        op.apply(in, out);
        EXPECT_LT((out - C * in).norm(), 1e-12 * (C * in).norm());
        EXPECT_LT((op.diagonal() - C.diagonal()).norm(), 1e-13 * C.diagonal().norm());
        // A column alone has the bytes it has in the block.
        Eigen::VectorXd one;
        op.apply(Eigen::VectorXd(in.col(1)), one);
        EXPECT_EQ(one, Eigen::VectorXd(out.col(1)));
        // Products with the float copy of Ainv: float rounding only.
        const SpMatF Af = to_float32(m.Ainv);
        const detail::BivarCOperator op_f(m.Ainv, &Af, m.pack, cache, g0_inverse_of(q));
        Eigen::MatrixXd out_f;
        op_f.apply(in, out_f);
        EXPECT_LT((out_f - C * in).norm(), 1e-6 * (C * in).norm());

        // The preconditioner solves with C whose animal block is cut to its
        // 2 x 2 blocks: each animal's two effects together, the fixed effects
        // and their couplings with the animals as they are.
        Eigen::MatrixXd M = C;
        for (int i = p; i < dim; ++i)
            for (int j = p; j < dim; ++j)
                if ((i - p) % N != (j - p) % N) M(i, j) = 0.0;
        Eigen::MatrixXd Z;
        op.precondition(in, Z);
        const Eigen::MatrixXd expected = M.inverse() * in;
        EXPECT_LT((Z - expected).norm(), 1e-12 * expected.norm());
    }
}

// With the pedigree's factor the preconditioner is M = L diag(C_ff,
// G0^-1 (x) Ainv) L', L = [I 0; C_af C_ff^-1 I], built here densely from
// Henderson's C; every eigenvalue of M^-1 C is at least 1.
TEST(BivarCOperator, PedigreePreconditionerSolvesWithThePedigreePartOfC) {
    const BivarModel m = make_bivar_model();
    const int p = m.pack.p, N = m.pack.N, dim = p + 2 * N;
    auto factor = std::make_shared<PedigreeFactor>();
    ASSERT_TRUE(factor->recover(m.Ainv));
    for (const Params2& q : {Params2{0.8, 0.4, 0.25, 1.2, 0.7, 0.2, true}, Params2{0.8, 0.4, -0.5, 1.2, 0.7, 0.0, true}}) {
        const Eigen::MatrixXd C = henderson_coefficients(m, q);
        const detail::BivarCOperator op(m.Ainv, nullptr, m.pack, make_Rinv_cache(q.se1, q.se2, q.se12),
                                        g0_inverse_of(q), factor);
        ASSERT_TRUE(op.preconditions_through_pedigree());
        const Eigen::MatrixXd Cff = C.topLeftCorner(p, p), Cfa = C.topRightCorner(p, 2 * N);
        const Eigen::Matrix2d Gi = g0_inverse_of(q);
        const Eigen::MatrixXd Ainv = Eigen::MatrixXd(m.Ainv);
        Eigen::MatrixXd B(2 * N, 2 * N);
        for (int s = 0; s < 2; ++s)
            for (int t = 0; t < 2; ++t) B.block(s * N, t * N, N, N) = Gi(s, t) * Ainv;
        Eigen::MatrixXd M(dim, dim);
        M << Cff, Cfa, Cfa.transpose(), B + Cfa.transpose() * Cff.inverse() * Cfa;
        const Eigen::MatrixXd in = wavy_block(dim, 3);
        Eigen::MatrixXd Z;
        op.precondition(in, Z);
        const Eigen::MatrixXd expected = M.llt().solve(in);
        EXPECT_LT((Z - expected).norm(), 1e-11 * expected.norm());
        const Eigen::MatrixXd Linv = Eigen::MatrixXd(M.llt().matrixL()).inverse();
        const Eigen::VectorXd ev = Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(Linv * C * Linv.transpose()).eigenvalues();
        EXPECT_GT(ev.minCoeff(), 1.0 - 1e-9);
    }
}

// PCG solves with the operator's product and preconditioner.
bool factorize_on(CSolver& C, const std::shared_ptr<const detail::BivarCOperator>& op) {
    return C.factorize_operator(
        static_cast<int>(op->size()), [op](const Eigen::VectorXd& v, Eigen::VectorXd& w) { op->apply(v, w); },
        [op](const Eigen::MatrixXd& v, Eigen::MatrixXd& w) { op->apply(v, w); },
        [op](const Eigen::MatrixXd& r, Eigen::MatrixXd& z) { op->precondition(r, z); }, op->diagonal(), false);
}

// A banded positive definite "Ainv" and records on most animals, long enough
// for the products to run on the threads.
struct LongBivarCase {
    SpMat Ainv;
    DataPack2 pack;
};

// `levels` > 0 adds a factor of that many levels over the records (one
// level per record, in turn), beyond the two intercepts and the covariate.
// `pedigree`: a random pedigree's inverse in place of the banded matrix.
LongBivarCase long_bivar_case(int N, int levels = 0, bool pedigree = false) {
    LongBivarCase c;
    std::vector<Eigen::Triplet<double, int>> t;
    for (int i = 0; i < N; ++i) {
        t.emplace_back(i, i, 2.5 + (i % 7) * 0.25);
        for (int d : {1, 17}) {
            if (i + d >= N) continue;
            const double v = -0.4 - 0.01 * (i % 5);
            t.emplace_back(i, i + d, v);
            t.emplace_back(i + d, i, v);
        }
    }
    c.Ainv.resize(N, N);
    c.Ainv.setFromTriplets(t.begin(), t.end());
    c.Ainv.makeCompressed();
    if (pedigree) {
        testped::FixtureDraws draws(29);
        c.Ainv = testped::sparse_random_pedigree_ainv(N, 300, 2000, draws);
    }
    DataPack2& pk = c.pack;
    pk.N = N;
    pk.p = 3 + levels;
    pk.animal_rec1.assign(N, -1);
    pk.animal_rec2.assign(N, -1);
    std::vector<Eigen::Triplet<double, std::int32_t>> x;
    std::vector<double> y;
    for (int a = 0; a < N; ++a) {
        const int pattern = a % 5;  // 0, 1: both; 2: trait 1; 3: trait 2; 4: none
        if (pattern == 4) continue;
        pk.used_animals.push_back(a);
        for (int trait = 0; trait < 2; ++trait) {
            if ((trait == 0 && pattern == 3) || (trait == 1 && pattern == 2)) continue;
            const int r = static_cast<int>(y.size());
            (trait == 0 ? pk.animal_rec1 : pk.animal_rec2)[a] = r;
            pk.rec_animal.push_back(a);
            pk.rec_trait.push_back(trait);
            y.push_back(std::cos(0.1 * a + trait));
            x.emplace_back(r, trait == 0 ? 0 : 1, 1.0);
            if (trait == 0) x.emplace_back(r, 2, 0.001 * (a % 100));
            if (levels > 0) x.emplace_back(r, 3 + r % levels, 1.0);
        }
    }
    pk.nobs = static_cast<int>(y.size());
    pk.y = Eigen::Map<Eigen::VectorXd>(y.data(), pk.nobs);
    pk.X.resize(pk.nobs, pk.p);
    pk.X.setFromTriplets(x.begin(), x.end());
    pk.X.makeCompressed();
    return c;
}

// A long case on a random pedigree with the parameters, the pedigree's
// factor and the float copy of its inverse that the preconditioner needs.
struct PedigreeBivarCase {
    LongBivarCase c;
    Params2 q{0.8, 0.4, 0.25, 1.2, 0.7, 0.2, true};
    std::shared_ptr<PedigreeFactor> factor = std::make_shared<PedigreeFactor>();
    SpMatF Af;
    bool recovered = false;
};

PedigreeBivarCase pedigree_bivar_case(int N) {
    PedigreeBivarCase k;
    k.c = long_bivar_case(N, 0, true);
    k.recovered = k.factor->recover(k.c.Ainv);
    k.Af = to_float32(k.c.Ainv);
    return k;
}

TEST(BivarCOperator, BlockProductsAndBlockPcgGiveTheSameBytesOnAnyThreadCount) {
    const LongBivarCase c = long_bivar_case(21000);
    const Params2 q{0.8, 0.4, 0.25, 1.2, 0.7, 0.2, true};
    const SpMatF Af = to_float32(c.Ainv);
    const detail::BivarCOperator op(c.Ainv, &Af, c.pack, make_Rinv_cache(q.se1, q.se2, q.se12), g0_inverse_of(q));
    const Eigen::MatrixXd in = wavy_block(op.size(), 5);
    const Eigen::MatrixXd half = wavy_block(c.pack.N, 3);
    const int before = omp_get_max_threads();
    Eigen::MatrixXd out[2], Z[2], A_half[2], X[2];
    for (int run = 0; run < 2; ++run) {
        omp_set_num_threads(run == 0 ? 1 : 4);
        op.apply(in, out[run]);
        op.precondition(in, Z[run]);
        symmetric_sparse_block_product(c.Ainv, &Af, half, A_half[run]);
        CSolver C;
        C.backend = MME_BACKEND_PCG;
        const auto shared = std::make_shared<const detail::BivarCOperator>(
            c.Ainv, &Af, c.pack, make_Rinv_cache(q.se1, q.se2, q.se12), g0_inverse_of(q));
        ASSERT_TRUE(factorize_on(C, shared));
        ASSERT_TRUE(C.solve(in.leftCols(4), X[run]));
        EXPECT_TRUE(C.last_converged);
    }
    omp_set_num_threads(before);
    EXPECT_EQ(out[0], out[1]);
    EXPECT_EQ(Z[0], Z[1]);
    EXPECT_EQ(A_half[0], A_half[1]);
    EXPECT_EQ(X[0], X[1]);
    // Many chunks of animals: still C's product (float rounding of the Ainv
    // part), and M Z = R with M the assembled C cut to each animal's block.
    const SpMat C = assemble_C_bi(c.Ainv, c.pack, q);
    const Eigen::MatrixXd expected = C * in;
    EXPECT_LT((out[0] - expected).norm(), 1e-6 * expected.norm());
    const Eigen::Index p = c.pack.p, N = c.pack.N;
    SpMat M = C;
    M.prune([p, N](Eigen::Index i, Eigen::Index j, double) { return i < p || j < p || (i - p) % N == (j - p) % N; });
    EXPECT_LT((M * Z[0] - in).norm(), 1e-10 * in.norm());
    // Each column of the block product is the single product but for rounding,
    // in float and in double.
    Eigen::VectorXd col;
    for (int k = 0; k < 3; ++k) {
        symmetric_sparse_matvec(c.Ainv, &Af, Eigen::VectorXd(half.col(k)), col);
        EXPECT_LT((col - A_half[0].col(k)).norm(), 1e-6 * col.norm());
    }
    Eigen::MatrixXd A_double;
    symmetric_sparse_block_product(c.Ainv, nullptr, half, A_double);
    symmetric_sparse_matvec(c.Ainv, nullptr, Eigen::VectorXd(half.col(2)), col);
    EXPECT_LT((col - A_double.col(2)).norm(), 1e-14 * col.norm());
}

// The pedigree's preconditioner on a system long enough for its passes and
// the factor's generations to run on the threads: the same bytes on any
// thread count, and PCG converges on C in fewer iterations than with the
// block diagonal (every eigenvalue of M^-1 C at least 1, the largest some 10).
TEST(BivarCOperator, PedigreePreconditionerGivesTheSameBytesOnAnyThreadCountAndFewerIterations) {
    const auto [c, q, factor, Af, recovered] = pedigree_bivar_case(21000);
    ASSERT_TRUE(recovered);
    const int before = omp_get_max_threads();
    const Eigen::MatrixXd in = wavy_block(c.pack.p + 2 * c.pack.N, 4);
    Eigen::MatrixXd Z[2], X[2];
    int iterations[2] = {0, 0};
    for (int run = 0; run < 2; ++run) {
        omp_set_num_threads(run == 0 ? 1 : 4);
        const auto op = std::make_shared<const detail::BivarCOperator>(
            c.Ainv, &Af, c.pack, make_Rinv_cache(q.se1, q.se2, q.se12), g0_inverse_of(q), factor);
        ASSERT_TRUE(op->preconditions_through_pedigree());
        op->precondition(in, Z[run]);
        CSolver C;
        C.backend = MME_BACKEND_PCG;
        C.pcg_tol = 1e-8;
        ASSERT_TRUE(factorize_on(C, op));
        ASSERT_TRUE(C.solve(in, X[run]));
        EXPECT_TRUE(C.last_converged);
        iterations[run] = C.last_iters;
    }
    EXPECT_EQ(Z[0], Z[1]);
    EXPECT_EQ(X[0], X[1]);
    const SpMat C = assemble_C_bi(c.Ainv, c.pack, q);
    EXPECT_LT((C * X[0] - in).norm(), 1e-5 * in.norm());  // the Ainv part in float
    // The block diagonal's preconditioner on the same system.
    const auto plain = std::make_shared<const detail::BivarCOperator>(c.Ainv, &Af, c.pack,
                                                                      make_Rinv_cache(q.se1, q.se2, q.se12), g0_inverse_of(q));
    ASSERT_FALSE(plain->preconditions_through_pedigree());
    CSolver D;
    D.backend = MME_BACKEND_PCG;
    D.pcg_tol = 1e-8;
    ASSERT_TRUE(factorize_on(D, plain));
    Eigen::MatrixXd Xd;
    ASSERT_TRUE(D.solve(in, Xd));
    omp_set_num_threads(before);
    EXPECT_LT(iterations[0], D.last_iters) << iterations[0] << " against " << D.last_iters;
    EXPECT_LT((Xd - X[0]).norm(), 1e-5 * X[0].norm());
}

// The product and both preconditioners with their dots: the same blocks as
// without, and each column's dot of input and output, with the same bytes on
// any thread count.
TEST(BivarCOperator, OperatorsWithDotsGiveTheSameBlocksAndTheirDotsOnAnyThreadCount) {
    const auto [c, q, factor, Af, recovered] = pedigree_bivar_case(21000);
    ASSERT_TRUE(recovered);
    const Eigen::MatrixXd in = wavy_block(c.pack.p + 2 * c.pack.N, 5);
    const int before = omp_get_max_threads();
    for (const bool through_pedigree : {true, false}) {
        SCOPED_TRACE(through_pedigree);
        const detail::BivarCOperator op(c.Ainv, &Af, c.pack, make_Rinv_cache(q.se1, q.se2, q.se12), g0_inverse_of(q),
                                        through_pedigree ? factor : nullptr);
        ASSERT_EQ(op.preconditions_through_pedigree(), through_pedigree);
        Eigen::VectorXd product_dots[2], precondition_dots[2];
        for (int run = 0; run < 2; ++run) {
            omp_set_num_threads(run == 0 ? 1 : 4);
            Eigen::MatrixXd out, fused_out, Z, fused_Z;
            op.apply(in, out);
            op.apply(in, fused_out, product_dots[run]);
            op.precondition(in, Z);
            op.precondition(in, fused_Z, precondition_dots[run]);
            EXPECT_EQ(out, fused_out);
            EXPECT_EQ(Z, fused_Z);
            ASSERT_EQ(product_dots[run].size(), in.cols());
            ASSERT_EQ(precondition_dots[run].size(), in.cols());
            for (Eigen::Index j = 0; j < in.cols(); ++j) {
                const double pap = in.col(j).dot(out.col(j)), rz = in.col(j).dot(Z.col(j));
                EXPECT_NEAR(product_dots[run][j], pap, 1e-12 * std::abs(pap));
                EXPECT_NEAR(precondition_dots[run][j], rz, 1e-12 * std::abs(rz));
            }
        }
        EXPECT_EQ(product_dots[0], product_dots[1]);
        EXPECT_EQ(precondition_dots[0], precondition_dots[1]);
    }
    omp_set_num_threads(before);
}

// Beyond 4,000 fixed effects the operator sums X' of the weighted records
// effect by effect (in runs) instead of in its passes over the animals: the
// product is still C's, its columns have the same bytes alone as in the
// block and on any thread count, and the preconditioner falls back to the
// block diagonal.
TEST(BivarCOperator, ManyFixedEffectsStillGiveCsProduct) {
    const LongBivarCase c = long_bivar_case(21000, 4200);
    ASSERT_GT(c.pack.p, 4000);
    const Params2 q{0.8, 0.4, 0.25, 1.2, 0.7, 0.2, true};
    const detail::BivarCOperator op(c.Ainv, nullptr, c.pack, make_Rinv_cache(q.se1, q.se2, q.se12), g0_inverse_of(q));
    const SpMat C = assemble_C_bi(c.Ainv, c.pack, q);
    ASSERT_EQ(C.rows(), op.size());
    const Eigen::MatrixXd in = wavy_block(op.size(), 3);
    const int before = omp_get_max_threads();
    Eigen::MatrixXd out[2];
    for (int run = 0; run < 2; ++run) {
        omp_set_num_threads(run == 0 ? 1 : 4);
        op.apply(in, out[run]);
    }
    omp_set_num_threads(before);
    EXPECT_EQ(out[0], out[1]);
    const Eigen::MatrixXd expected = C * in;
    EXPECT_LT((out[0] - expected).norm(), 1e-12 * expected.norm());
    Eigen::VectorXd one;
    op.apply(Eigen::VectorXd(in.col(2)), one);
    EXPECT_EQ(one, Eigen::VectorXd(out[0].col(2)));
    // The block diagonal alone: fixed effects on their diagonal.
    Eigen::MatrixXd Z;
    op.precondition(in, Z);
    const Eigen::Index p = c.pack.p;
    EXPECT_LT((Z.topRows(p) - in.topRows(p).cwiseQuotient(op.diagonal().head(p).replicate(1, 3))).norm(),
              1e-12 * Z.topRows(p).norm());
}

}  // namespace
}  // namespace quennix
