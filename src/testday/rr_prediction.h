#pragma once
// BLUP of the random-regression coefficients: the b genetic Legendre
// coefficients of every animal of the kinship (related animals without records
// included) and the b permanent-environment (PE) coefficients of every animal
// with records, from the P y of the final exact evaluation.
#include <Eigen/Dense>

#include "testday/dense_rr_evaluation.h"
#include "testday/test_day_data.h"

namespace quennix {

// Filled by the dense route here and by the sparse route from its MME
// solution; the coefficient, curve and 305-day writers read only this record.
struct TestDayRRPrediction {
    bool ok = false;
    Eigen::MatrixXd genetic_coef;  // N x b, row = kinship row, column = Legendre coefficient
    Eigen::MatrixXd pe_coef;       // N x b; rows of animals without records stay 0
};

// genetic_coef = K Z' diag(Py) Phi Ka and pe_coef = Z' diag(Py) Phi Kpe, Z the
// incidence of records on kinship rows. No factorisation: the records' terms
// are summed per kinship row first, then one product with K. Not ok (and
// empty) when the sizes of K, the data set and the evaluation disagree, the
// evaluation failed, or a coefficient comes out not finite.
TestDayRRPrediction predict_test_day_rr_dense(const Eigen::MatrixXd& K, const DenseTestDayRRData& data,
                                              const TestDayRRDenseEval& eval);

}  // namespace quennix
