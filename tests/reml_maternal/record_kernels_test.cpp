// Record-level kernels against the explicit incidence products Z K Z' and Z Z',
// and the ID rules the kernels follow.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reml_maternal/component_names.h"
#include "reml_maternal/record_kernels.h"

namespace quennix {

namespace {

using Ids = std::vector<std::string>;

// Z (records x levels): 1 where record i belongs to level j, built by hand
// from the position each record is meant to reach (-1 for none).
Eigen::MatrixXd incidence(const std::vector<int>& level_of_record, Eigen::Index levels) {
    Eigen::MatrixXd Z = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(level_of_record.size()), levels);
    for (std::size_t i = 0; i < level_of_record.size(); ++i)
        if (level_of_record[i] >= 0) Z(static_cast<Eigen::Index>(i), level_of_record[i]) = 1.0;
    return Z;
}

Eigen::MatrixXd asymmetric_free_kernel(int N) {
    Eigen::MatrixXd B = Eigen::MatrixXd::Random(N, N + 3);
    return B * B.transpose() / N + Eigen::MatrixXd::Identity(N, N);
}

TEST(RecordKernels, RecordLevelKinshipIsZKZtExactly) {
    const Ids kinship_ids = {"A", "B", "C", "A", "E"};  // A twice: its last row, 3, counts
    const Eigen::MatrixXd K = asymmetric_free_kernel(5);
    // Repeated animals, an unknown one, padded and missing IDs, and a kinship-like "0".
    const Ids records = {"B", "A", " C ", "Z", "B", "", "0", "NA", "E", "A"};
    const std::vector<int> expected_rows = {1, 3, 2, -1, 1, -1, -1, -1, 4, 3};
    EXPECT_EQ(map_random_effect_ids_to_indices(records, kinship_ids), expected_rows);

    const Eigen::MatrixXd Z = incidence(expected_rows, 5);
    const Eigen::MatrixXd R = buildRecordLevelKinshipFromEffectIdsTyped<double>(K, records, kinship_ids);
    EXPECT_EQ(R, Z * K * Z.transpose());  // exact: each entry is one product by 1
    EXPECT_EQ(R(0, 4), K(1, 1));          // two records of one animal share its diagonal
    EXPECT_EQ(R(3, 3), 0.0);              // an animal without a kinship row

    const Eigen::MatrixXf Kf = K.cast<float>();
    const Eigen::MatrixXf Rf = buildRecordLevelKinshipFromIndicesTyped<float>(Kf, expected_rows);
    EXPECT_EQ(Rf, (Z.cast<float>() * Kf * Z.cast<float>().transpose()).eval());

    // Cross kinship: rows by one ID list, columns by another.
    const Ids columns = {"E", "x", "A"};
    const Eigen::MatrixXd C = buildRecordLevelCrossKinshipFromEffectIdsTyped<double>(K, records, columns, kinship_ids);
    EXPECT_EQ(C, Z * K * incidence({4, -1, 3}, 5).transpose());
}

TEST(RecordKernels, GroupingKernelIsZZtOverNormalisedLabels) {
    struct Case {
        Ids labels;
        std::vector<int> group;  // the group each record should join, -1 none
    };
    const std::vector<Case> cases = {
        // D1 and " D1" share a block; d1 is another (case counts); "0" and "" have none.
        {{"D1", " D1", "d1", "0", ""}, {0, 0, 1, -1, -1}},
        {{"a", "b", "a", "missing", "b", "a", "\tb\r"}, {0, 1, 0, -1, 1, 0, 1}},
        {{"x", "y", "z"}, {0, 1, 2}},  // no repeats: the identity
        {{}, {}},
    };
    for (const Case& c : cases) {
        const Eigen::MatrixXd Z = incidence(c.group, 3);
        EXPECT_EQ(buildGroupingKernelTyped<double>(c.labels), Z * Z.transpose());
        EXPECT_EQ(buildGroupingKernelTyped<float>(c.labels), (Z * Z.transpose()).cast<float>().eval());
    }
    const RecordGroups groups = group_records_by_label({"D1", " D1", "d1", "0", "", "d1"});
    EXPECT_EQ(groups.labels, (Ids{"D1", "d1"}));
    EXPECT_EQ(groups.records, (std::vector<std::vector<std::int64_t>>{{0, 1}, {2, 5}}));
}

TEST(RecordKernels, EmptyListsGiveEmptyMatricesAndLevelsOutsideTheListAreEmpty) {
    const Eigen::MatrixXd K = Eigen::MatrixXd::Identity(2, 2);
    EXPECT_EQ(buildRecordLevelKinshipFromEffectIdsTyped<double>(K, {}, {"A", "B"}).size(), 0);
    EXPECT_TRUE(map_random_effect_ids_to_indices({}, {"A"}).empty());
    const Eigen::MatrixXd C = buildRecordLevelCrossKinshipFromEffectIdsTyped<double>(K, {}, {"A", "B"}, {"A", "B"});
    EXPECT_EQ(C.rows(), 0);
    EXPECT_EQ(C.cols(), 2);
    EXPECT_EQ(collect_effect_level_ids({"L0", "L1"}, {1, -1, 2, 0}), (Ids{"L1", "", "", "L0"}));
}

TEST(ComponentNames, KinshipFileNameAndOverrides) {
    struct Case {
        std::string path;
        Ids overrides;
        Ids expected;
    };
    const std::vector<Case> cases = {
        {"dir/my kin.kinship.txt", {}, {"my_kin", "PermanentEnv"}},
        {"dir/sub/", {}, {"G", "PermanentEnv"}},
        {"G.bin", {"Add"}, {"Add", "PermanentEnv"}},
        {"G", {"Add", "", "ignored"}, {"Add", ""}},
    };
    for (const Case& c : cases) EXPECT_EQ(resolveRepeatabilityComponentNames(c.path, c.overrides), c.expected) << c.path;
    EXPECT_EQ(resolveMaternalEnvComponentNames("a/G.txt", {}), (Ids{"G", "MaternalEnv"}));
    EXPECT_EQ(resolveMaternalGeneticComponentNames("G", {"A"}), (Ids{"A", "MaternalGenetic"}));
}

}  // namespace

}  // namespace quennix
