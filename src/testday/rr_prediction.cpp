/*
 * Turns the evaluation's P y into genetic and PE coefficients: each record's weighted basis row is
 * added to its kinship row, then the sums are multiplied by the two coefficient covariances and,
 * for the genetic part, once by K. Shapes are checked before anything is indexed, and ok is set
 * only at the end, so a caller has to test it before reading the matrices.
 */
#include "testday/rr_prediction.h"

#include "numerics/kernel_products.h"

namespace quennix {

TestDayRRPrediction predict_test_day_rr_dense(const Eigen::MatrixXd& K, const DenseTestDayRRData& data,
                                              const TestDayRRDenseEval& eval) {
    TestDayRRPrediction pred;
    const Eigen::Index N = K.rows(), n = data.Phi.rows(), b = data.n_coef;
    if (K.cols() != N || N != data.n_ids || b < 1 || data.Phi.cols() != b ||
        static_cast<Eigen::Index>(data.record_kin_index.size()) != n)
        return pred;
    pred.genetic_coef = Eigen::MatrixXd::Zero(N, b);
    pred.pe_coef = Eigen::MatrixXd::Zero(N, b);
    // Without records both predictions are 0, so the evaluation is not consulted, not even its ok
    // flag.
    if (n == 0) {
        pred.ok = true;
        return pred;
    }
    if (!eval.ok || eval.Py.size() != n || eval.Ka.rows() != b || eval.Ka.cols() != b || eval.Kpe.rows() != b ||
        eval.Kpe.cols() != b)
        return TestDayRRPrediction();

    // Z' diag(Py) Phi: each record's Py_i phi_i' added to its kinship row.
    Eigen::MatrixXd weighted_basis = Eigen::MatrixXd::Zero(N, b);
    for (Eigen::Index i = 0; i < n; ++i) {
        const std::int64_t row = data.record_kin_index[static_cast<std::size_t>(i)];
        if (row < 0 || row >= N) return TestDayRRPrediction();
        // Repeated records of one animal add up: two with Py 2 and -1 give 2 phi_1 - phi_2.
        weighted_basis.row(row) += eval.Py[i] * data.Phi.row(i);
    }
    pred.pe_coef.noalias() = weighted_basis * eval.Kpe;
    const Eigen::MatrixXd genetic_rhs = weighted_basis * eval.Ka;
    dense_kernel_matmat(K, genetic_rhs, pred.genetic_coef);  // K read once, same bytes for any thread count
    if (!pred.genetic_coef.allFinite() || !pred.pe_coef.allFinite()) return TestDayRRPrediction();
    pred.ok = true;
    return pred;
}

}  // namespace quennix
