#pragma once
// Prediction error variances (PEV) and reliabilities of the random-regression
// coefficients, with the full b x b prediction-error covariance block of each
// animal that the curve and 305-day writers turn into standard errors.
#include <Eigen/Dense>

#include <cstdint>
#include <ostream>
#include <vector>

#include "testday/dense_rr_evaluation.h"
#include "testday/test_day_data.h"

namespace quennix {

// Filled by the dense route from the REML projection and by the sparse route
// from the MME inverse. Empty (ok false, counts 0, everything empty) when not
// computed; once a computation starts every entry is NaN until reached.
struct TestDayRRReliabilityStats {
    bool ok = false;
    int n_ids = 0;                // N, animals of the kinship
    int n_coef = 0;               // b
    Eigen::MatrixXd pev_genetic;  // N x b, clamped to [0, prior]
    Eigen::MatrixXd rel_genetic;  // N x b
    Eigen::MatrixXd pev_pe;       // N x b, clamped to [0, prior]
    Eigen::MatrixXd rel_pe;       // N x b
    // Per animal, one b x b block after another, each row by row: element
    // (k, l) of animal a at a b^2 + k b + l. The cross block holds the
    // covariance of the errors of genetic coefficient k (row) and PE
    // coefficient l (column) and is not symmetric.
    std::vector<double> pev_block_genetic;
    std::vector<double> pev_block_pe;
    std::vector<double> pev_block_cross;
};

// Animals per solve block: the block's right-hand sides are bounded by a
// 96 MiB budget at 32 bytes per record and animal, between 8 and 192 animals,
// never more than N.
std::int64_t rr_reliability_block_size(std::int64_t n_records, std::int64_t n_ids);

// PEV(u) = var(u) - C_u' P C_u for the coefficient vectors u of each animal,
// C_u = cov(y, u), and the cross covariance -C_g' P C_pe, with P the REML
// projection of the final evaluation. The evaluation's own Cholesky factor
// L of V serves: with W = L^-1 C and T = L^-1 X, C' P C = W'W - (T'W)'
// (X'V^-1X)^-1 (T'W), so one triangular solve per column (the PE columns only
// below the block's first record) and P never formed. Beside V's factor and
// K the call holds one block's right-hand sides (within the block budget),
// T (n x p) and the result.
// Progress lines go to `log`. Returns the empty record silently when the
// sizes of K, the data set and the evaluation disagree; with a message when
// the evaluation holds no usable factor.
TestDayRRReliabilityStats computeDenseTestDayRRReliabilityExactP(const Eigen::MatrixXd& K,
                                                                 const DenseTestDayRRData& data,
                                                                 const TestDayRRDenseEval& eval, std::ostream& log);

}  // namespace quennix
