// The record kinship read through the records' kinship rows against the
// formed n x n matrix: the same entries, the same exact evaluation to the bit,
// and the same score and AI matrix to rounding.
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <sstream>

#include "rr_fixture.h"
#include "testday/dense_rr_evaluation.h"
#include "testday/dense_rr_score.h"
#include "testday/rr_record_kinship.h"
#include "testday/rr_theta.h"
#include "testday/test_day_data.h"

namespace quennix {
namespace {

TEST(RRRecordKinship, ReadThroughTheRowsEqualsTheFormedMatrix) {
    const rrfix::Simulated s = rrfix::simulate(40, 150, 6, 4601);
    testutil::TempDir dir;
    testutil::write_file(dir.file("td.txt"), rrfix::file_text(s));
    std::ostringstream quiet;
    const DenseTestDayRRData data =
        read_test_day_rr_dense_data(dir.file("td.txt"), s.ids, 1, 2, 3, {3}, {4}, 2, {100, 200}, quiet);
    const Eigen::Index n = data.n_records;
    // The independent form: Kr(i, j) = A(animal of i, animal of j).
    Eigen::MatrixXd Kr(n, n);
    for (Eigen::Index i = 0; i < n; ++i)
        for (Eigen::Index j = 0; j < n; ++j)
            Kr(i, j) = s.A(s.records[static_cast<std::size_t>(i)].animal, s.records[static_cast<std::size_t>(j)].animal);
    ASSERT_EQ(Kr, build_rr_record_kinship(s.A, data));
    const RRRecordKinship formed(Kr), rows(s.A, data.record_kin_index);
    ASSERT_EQ(rows.size(), n);

    Eigen::MatrixXd cols(n, 7);
    rows.columns(20, 7, cols);
    EXPECT_EQ(cols, Kr.middleCols(20, 7));
    Eigen::VectorXd tail = Eigen::VectorXd::Constant(n - 30, 2.0);
    rows.scale_column_tail(30, 30, tail);
    EXPECT_EQ(tail, (2.0 * Kr.col(30).tail(n - 30)).eval());
    const Eigen::MatrixXd B = Eigen::MatrixXd::Random(n, 3);
    Eigen::MatrixXd KB;
    rows.multiply(B, KB);
    EXPECT_LT((KB - Kr * B).norm(), 1e-12 * (Kr * B).norm());

    testped::FixtureDraws draws(5);
    const Eigen::VectorXd theta = rrfix::random_theta(data.n_coef, data.n_classes, draws);
    const TestDayRRDenseEval ea = eval_test_day_rr_dense(data, formed, theta);
    const TestDayRRDenseEval eb = eval_test_day_rr_dense(data, rows, theta);
    ASSERT_TRUE(ea.ok && eb.ok);
    EXPECT_EQ(ea.logL, eb.logL);  // V is filled from the same entries
    EXPECT_EQ(ea.Py, eb.Py);
    Eigen::VectorXd score_a, score_b;
    Eigen::MatrixXd AI_a, AI_b;
    ASSERT_TRUE(compute_score_ai_test_day_rr_dense(data, formed, theta, ea, score_a, AI_a));
    ASSERT_TRUE(compute_score_ai_test_day_rr_dense(data, rows, theta, eb, score_b, AI_b));
    EXPECT_LT((score_a - score_b).norm(), 1e-10 * score_a.norm());
    EXPECT_LT((AI_a - AI_b).norm(), 1e-10 * AI_a.norm());

    std::vector<std::int64_t> outside = data.record_kin_index;
    outside[3] = s.A.rows();
    EXPECT_THROW(RRRecordKinship(s.A, outside), std::invalid_argument);
}

}  // namespace
}  // namespace quennix
