/*
 * Estimates two traces at once by averaging quadratic forms over random sign vectors, whose
 * expected outer product is the identity. Each block of probes goes through V's factor, loses its
 * fixed-effect part and then meets K, so one projected block serves both sums. The two overloads
 * differ just in K's precision.
 */
#include "reml_single/hutchinson_traces.h"

#include <cblas.h>

#include <algorithm>

#include "numerics/dense_cholesky.h"
#include "numerics/kernel_products.h"
#include "numerics/random_draws.h"

namespace quennix {

namespace {

template <typename Scalar>
void traces(const POpChol& P, const Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>& K, double& trP,
            double& trPK, std::mt19937_64& rng, int probes, int block) {
    trP = trPK = 0.0;
    const Eigen::Index n = K.rows();
    // These cases return zeros and leave the random stream where it was.
    if (n == 0 || probes <= 0 || block <= 0) return;
    Eigen::MatrixXd Z, PZ, KPZ;
    for (int used = 0; used < probes;) {
        const int b = std::min(block, probes - used);
        // The last block may be narrower: 50 probes in blocks of 12 end with 2.
        Z.resize(n, b);
        // Filling column by column gives the same probes from a given stream whatever the block
        // width.
        for (Eigen::Index c = 0; c < b; ++c)
            for (Eigen::Index i = 0; i < n; ++i) Z(i, c) = rademacher_sign(rng());
        // P Z = V^-1 Z - V^-1X (X'V^-1X)^-1 X'V^-1 Z, the solve with V by LAPACK on
        // the factor the operator holds (a level-3 solve for the whole block).
        PZ = Z;
        cholesky_solve_in_place(P.cholV->matrixLLT(), PZ);
        const Eigen::MatrixXd S = P.cholXtVinvX.solve(P.X->transpose() * PZ);
        // With no fixed-effect columns S is empty and P is just V^-1.
        if (S.rows() > 0)
            cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(n), b, static_cast<int>(S.rows()),
                        -1.0, P.VinvX.data(), static_cast<int>(n), S.data(), static_cast<int>(S.rows()), 1.0,
                        PZ.data(), static_cast<int>(n));
        trP += Z.cwiseProduct(PZ).sum();
        dense_kernel_matmat(K, PZ, KPZ);
        for (Eigen::Index c = 0; c < b; ++c) trPK += Z.col(c).dot(KPZ.col(c));
        used += b;
    }
    const double inverse = 1.0 / probes;
    trP *= inverse;
    trPK *= inverse;
}

}  // namespace

void trace_P_and_PG(const POpChol& P, const Eigen::MatrixXf& K, double& trP, double& trPK,
                    std::mt19937_64& probe_stream, int probes, int block) {
    traces(P, K, trP, trPK, probe_stream, probes, block);
}

void trace_P_and_PG(const POpChol& P, const Eigen::MatrixXd& K, double& trP, double& trPK,
                    std::mt19937_64& probe_stream, int probes, int block) {
    traces(P, K, trP, trPK, probe_stream, probes, block);
}

}  // namespace quennix
