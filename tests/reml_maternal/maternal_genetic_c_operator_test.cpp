// The matrix-free product with the maternal-genetic coefficient matrix against
// the assembled matrix, its block form against its column form, and the same
// numbers on any thread count; its preconditioner against the dense solve it
// stands for, and PCG with it against the sparse factor's solution.
#include <gtest/gtest.h>
#include <omp.h>

#include <vector>

#include "mme/repeat_mme_fixture.h"
#include "reml_maternal/maternal_genetic_c_operator.h"
#include "reml_maternal/maternal_genetic_mme_model.h"

namespace quennix {
namespace {

// C with its animals' block cut to each animal's 2 x 2 block (direct and
// maternal effect): the fixed effects and their couplings with the animals
// as they are.
SpMat mg_block_cut(const SpMat& C, int p, int N) {
    std::vector<Eigen::Triplet<double, int>> kept;
    for (int c = 0; c < C.outerSize(); ++c)
        for (SpMat::InnerIterator it(C, c); it; ++it) {
            const int i = static_cast<int>(it.row()), j = c;
            const bool animals = i >= p && j >= p;
            if (!animals || (i - p) % N == (j - p) % N) kept.emplace_back(i, j, it.value());
        }
    SpMat M(C.rows(), C.cols());
    M.setFromTriplets(kept.begin(), kept.end());
    return M;
}

Eigen::MatrixXd mg_wavy_block(Eigen::Index n, Eigen::Index k) {
    Eigen::MatrixXd X(n, k);
    for (Eigen::Index j = 0; j < k; ++j)
        X.col(j) = Eigen::VectorXd::LinSpaced(n, -2.0 + 0.3 * j, 5.0 + j).array().sin() + 0.1 * j;
    return X;
}

TEST(MaternalGeneticCOperator, BlockAndColumnProductsEqualTheAssembledMatrixOnAnyThreadCount) {
    // 24,000 animals with 0-2 records each, their dams spread over the population.
    testrepeat::ThreadedCase c = testrepeat::make_threaded_case(24000, 3, 7919);
    c.pack.maternal_genetic = true;
    c.pack.level_uses_A = true;
    const MaternalGeneticCovarianceParams at{0.7, 0.4, -0.2, 1.1, true};
    const SpMat assembled = assemble_C_maternal_genetic_corr(c.Ainv, c.pack, at);
    const int before = omp_get_max_threads();
    for (int float32 : {0, 1}) {
        CSolver C;
        C.backend = MME_BACKEND_PCG;
        C.use_float32 = float32;
        ASSERT_TRUE(build_C_and_factorize_maternal_genetic_corr(c.Ainv, c.pack, at, C, false));
        ASSERT_TRUE(static_cast<bool>(C.C_block_matvec));
        Eigen::MatrixXd X(C.n, 5);
        for (Eigen::Index j = 0; j < X.cols(); ++j)
            X.col(j) = Eigen::VectorXd::LinSpaced(C.n, -1.0 - static_cast<double>(j), 3.0 + 0.5 * j).array().sin();
        const Eigen::MatrixXd expected = assembled * X;
        Eigen::MatrixXd one, four, nested, columns(C.n, X.cols());
        omp_set_num_threads(1);
        C.C_block_matvec(X, one);
        for (Eigen::Index j = 0; j < X.cols(); ++j) {
            Eigen::VectorXd y;
            C.C_matvec(X.col(j), y);
            columns.col(j) = y;
        }
        omp_set_num_threads(2);
        Eigen::MatrixXd two;
        C.C_block_matvec(X, two);
        omp_set_num_threads(4);
        C.C_block_matvec(X, four);
#pragma omp parallel num_threads(2)
        {
#pragma omp single
            C.C_block_matvec(X, nested);
        }
        omp_set_num_threads(before);
        const double tol = float32 ? 1e-6 : 1e-13;
        EXPECT_LT((one - expected).norm(), tol * expected.norm()) << "float32=" << float32;
        for (Eigen::Index j = 0; j < X.cols(); ++j)
            EXPECT_LT((columns.col(j) - one.col(j)).norm(), 1e-15 * one.col(j).norm()) << "float32=" << float32;
        EXPECT_EQ(two, one) << "float32=" << float32;
        EXPECT_EQ(four, one) << "float32=" << float32;
        EXPECT_EQ(nested, one) << "float32=" << float32;

        // An input of the wrong length gives NaN, never a product of another size.
        Eigen::MatrixXd wrong;
        C.C_block_matvec(Eigen::MatrixXd::Ones(C.n - 1, 2), wrong);
        EXPECT_EQ(wrong.rows(), C.n);
        EXPECT_TRUE(wrong.array().isNaN().all());
    }
}

TEST(MaternalGeneticCOperator, PreconditionerSolvesWithTheFixedEffectsAndEachAnimalsTwoByTwoBlock) {
    // 60 animals: a seventh without records, dams with and without records of
    // their own, records without a dam or a valid animal, and a record whose
    // animal is its own dam (a residual weight between its two effects).
    testrepeat::RepeatModel m = testrepeat::make_repeat_model(60, 7, true, true);
    DataPackRepeat1& pk = m.pack;
    pk.maternal_genetic = true;
    pk.rec_animal[5] = -1;
    ASSERT_GE(pk.rec_animal[9], 0);
    pk.rec_level[9] = pk.rec_animal[9];
    int missing_dams = 0, unrecorded = 0, recorded_dams = 0;
    for (int r = 0; r < pk.nobs; ++r) {
        const int dam = pk.rec_level[static_cast<std::size_t>(r)];
        missing_dams += dam < 0;
        recorded_dams += dam >= 0 && pk.animal_nrec[static_cast<std::size_t>(dam)] > 0;
    }
    for (int a = 0; a < pk.N; ++a) unrecorded += pk.animal_nrec[static_cast<std::size_t>(a)] == 0;
    ASSERT_GT(missing_dams, 0);
    ASSERT_GT(unrecorded, 0);
    ASSERT_GT(recorded_dams, 0);
    const int p = pk.p, N = pk.N;
    for (const MaternalGeneticCovarianceParams& at :
         {MaternalGeneticCovarianceParams{0.7, 0.4, -0.2, 1.1, true}, MaternalGeneticCovarianceParams{0.5, 0.3, 0.0, 2.0, true}}) {
        const Eigen::MatrixXd M = Eigen::MatrixXd(mg_block_cut(assemble_C_maternal_genetic_corr(m.Ainv, pk, at), p, N));
        const MaternalGeneticCOperator op(m.Ainv, nullptr, pk, 1.0 / at.se2, at.sm2 / maternal_genetic_corr_det(at),
                                          -at.sam / maternal_genetic_corr_det(at), at.sa2 / maternal_genetic_corr_det(at));
        const Eigen::MatrixXd R = mg_wavy_block(op.size(), 3);
        Eigen::MatrixXd Z;
        op.precondition(R, Z);
        const Eigen::MatrixXd expected = M.ldlt().solve(R);
        EXPECT_LT((Z - expected).norm(), 1e-10 * expected.norm()) << at.sam;
        EXPECT_LT((op.diagonal() - M.diagonal()).norm(), 1e-14 * M.diagonal().norm());
        // A zero column (one PCG has finished) stays zero; a block of the wrong length gives NaN.
        Eigen::MatrixXd Z0;
        op.precondition(Eigen::MatrixXd::Zero(op.size(), 2), Z0);
        EXPECT_TRUE((Z0.array() == 0.0).all());
        op.precondition(Eigen::MatrixXd::Ones(op.size() + 1, 1), Z0);
        EXPECT_EQ(Z0.rows(), op.size());
        EXPECT_TRUE(Z0.array().isNaN().all());

        // PCG with it reaches the sparse factor's solution within its tolerance.
        CSolver pcg, exact;
        pcg.backend = MME_BACKEND_PCG;
        pcg.use_float32 = 0;
        exact.backend = MME_BACKEND_LDLT;
        ASSERT_TRUE(build_C_and_factorize_maternal_genetic_corr(m.Ainv, pk, at, pcg, false));
        ASSERT_TRUE(build_C_and_factorize_maternal_genetic_corr(m.Ainv, pk, at, exact, false));
        Eigen::MatrixXd x_pcg, x_exact;
        ASSERT_TRUE(pcg.solve(R, x_pcg));
        ASSERT_TRUE(exact.solve(R, x_exact));
        EXPECT_TRUE(pcg.last_converged);
        for (Eigen::Index j = 0; j < R.cols(); ++j)
            EXPECT_LT((x_pcg.col(j) - x_exact.col(j)).norm(), 10.0 * pcg.pcg_tol * x_exact.col(j).norm()) << j;
    }
}

TEST(MaternalGeneticCOperator, PreconditionerGivesTheSameBytesOnAnyThreadCountAndSpeedsUpPcg) {
    testrepeat::ThreadedCase c = testrepeat::make_threaded_case(24000, 3, 7919);
    c.pack.maternal_genetic = true;
    c.pack.level_uses_A = true;
    const MaternalGeneticCovarianceParams at{0.7, 0.4, -0.2, 1.1, true};
    const int p = c.pack.p, N = c.pack.N;
    CSolver C;
    C.backend = MME_BACKEND_PCG;
    C.use_float32 = 0;
    C.pcg_tol = 1e-8;
    ASSERT_TRUE(build_C_and_factorize_maternal_genetic_corr(c.Ainv, c.pack, at, C, false));
    ASSERT_TRUE(static_cast<bool>(C.block_preconditioner));
    const Eigen::MatrixXd R = mg_wavy_block(C.n, 5);
    const int before = omp_get_max_threads();
    omp_set_num_threads(1);
    Eigen::MatrixXd one, columns(C.n, R.cols());
    C.block_preconditioner(R, one);
    for (Eigen::Index j = 0; j < R.cols(); ++j) {
        Eigen::MatrixXd z;
        C.block_preconditioner(R.col(j), z);
        columns.col(j) = z;
    }
    Eigen::MatrixXd X1;
    ASSERT_TRUE(C.solve(R.leftCols(2), X1));
    std::vector<Eigen::MatrixXd> many;
    std::vector<Eigen::MatrixXd> solved;
    for (int threads : {2, 4}) {
        omp_set_num_threads(threads);
        Eigen::MatrixXd Z, X;
        C.block_preconditioner(R, Z);
        many.push_back(Z);
        ASSERT_TRUE(C.solve(R.leftCols(2), X));
        solved.push_back(X);
        // Each column alone, its passes spread over the threads.
        Eigen::MatrixXd z;
        C.block_preconditioner(R.col(3), z);
        EXPECT_EQ(z, one.col(3)) << threads;
    }
    omp_set_num_threads(before);
    EXPECT_EQ(columns, one);
    for (std::size_t i = 0; i < many.size(); ++i) {
        EXPECT_EQ(many[i], one) << i;
        EXPECT_EQ(solved[i], X1) << i;
    }
    // It solves with C cut to the animals' 2 x 2 blocks.
    const SpMat assembled = assemble_C_maternal_genetic_corr(c.Ainv, c.pack, at);
    const SpMat M = mg_block_cut(assembled, p, N);
    EXPECT_LT((M * one - R).norm(), 1e-10 * R.norm());

    // PCG with it solves C x = b, in fewer iterations than with the Jacobi diagonal.
    Eigen::VectorXd b = R.col(0), x_pcg;
    ASSERT_TRUE(C.solve(b, x_pcg));
    EXPECT_TRUE(C.last_converged);
    const int preconditioned = C.last_iters;
    EXPECT_LT((assembled * x_pcg - b).norm(), 1e-8 * b.norm());
    CSolver jacobi;
    jacobi.backend = MME_BACKEND_PCG;
    jacobi.pcg_tol = C.pcg_tol;
    ASSERT_TRUE(jacobi.factorize_operator(C.n, C.C_matvec, C.C_block_matvec, nullptr, C.jacobi_diag, false));
    Eigen::VectorXd x_jacobi;
    ASSERT_TRUE(jacobi.solve(b, x_jacobi));
    EXPECT_LT(preconditioned, jacobi.last_iters);
}

}  // namespace
}  // namespace quennix
