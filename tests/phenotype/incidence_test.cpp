/*
 * Checks the matrix that links records to individuals and the helper that removes repeated IDs, on
 * small inputs with results written by hand. In both, IDs that differ only in case are different
 * IDs.
 */
#include "phenotype/incidence.h"

#include <gtest/gtest.h>

namespace quennix {

namespace {

using Ids = std::vector<std::string>;

TEST(Incidence, ZMapsEachRecordToItsIndividual) {
    struct Case {
        Ids records, kinship;
        Eigen::MatrixXd expected;
    };
    Eigen::MatrixXd aca(3, 3), missing(2, 2), repeated(2, 3);
    // Filled row by row: records A, C, A against individuals A, B, C set columns 0, 2 and 0.
    aca << 1, 0, 0, 0, 0, 1, 1, 0, 0;
    missing << 0, 0, 0, 1;
    repeated << 0, 0, 1, 0, 1, 0;  // A listed twice: its records go to the later column only
    const Case cases[] = {
        {{"A", "C", "A"}, {"A", "B", "C"}, aca},
        {{"Q", "b"}, {"a", "b"}, missing},  // unknown and differently-cased IDs give zero rows
        {{"A", "B"}, {"A", "B", "A"}, repeated},
        {{}, {"A", "B"}, Eigen::MatrixXd::Zero(0, 2)},
        {{"A", "B"}, {}, Eigen::MatrixXd::Zero(2, 0)},
    };
    for (const auto& c : cases) {
        const Eigen::MatrixXd Z = createZMatrix(c.records, c.kinship);
        // The sizes are asserted first because Eigen matrices of different shapes must not be
        // compared with ==.
        ASSERT_EQ(Z.rows(), c.expected.rows());
        ASSERT_EQ(Z.cols(), c.expected.cols());
        EXPECT_EQ(Z, c.expected);
    }
}

TEST(Incidence, UniqueIdsKeepFirstOccurrence) {
    EXPECT_EQ(unique_ids_preserve_order({"B", "A", "B", "C", "A"}), (Ids{"B", "A", "C"}));
    EXPECT_EQ(unique_ids_preserve_order({}), Ids{});
    EXPECT_EQ(unique_ids_preserve_order({"a", "A", "a "}), (Ids{"a", "A", "a "}));
}

}  // namespace

}  // namespace quennix
