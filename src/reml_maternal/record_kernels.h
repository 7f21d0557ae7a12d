#pragma once
// Record-level matrices of the models whose random effects are indexed by
// records rather than animals: an animal may have several records
// (repeatability), and a record may carry a second effect that groups records
// (the animal's permanent environment, the dam). Record and effect IDs are
// compared after normalize_random_effect_group_id; an empty, "0" or missing ID
// gives the record no incidence (index -1, a zero row and column). Kinship IDs
// are compared exactly as stored; one listed twice maps to its last position.
#include <Eigen/Dense>

#include <cstdint>
#include <string>
#include <vector>

namespace quennix {

// The kinship row of each effect ID, -1 where it is unknown or has no incidence.
std::vector<int> map_random_effect_ids_to_indices(const std::vector<std::string>& effect_ids,
                                                  const std::vector<std::string>& kinship_ids);

// The level ID of each record: level_ids[index] for an index inside the list,
// the empty string otherwise.
std::vector<std::string> collect_effect_level_ids(const std::vector<std::string>& level_ids,
                                                  const std::vector<int>& indices);

// R(i, j) = K(idx_i, idx_j) for n = indices.size() records; rows and columns of
// records with an index outside K are zero, their diagonal included. Entries are
// copied as they are, in K's precision; each pair is read once.
template <typename Scalar>
Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic> buildRecordLevelKinshipFromIndicesTyped(
    const Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>& K, const std::vector<int>& indices);

// The same from the records' effect IDs.
template <typename Scalar>
Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic> buildRecordLevelKinshipFromEffectIdsTyped(
    const Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>& K, const std::vector<std::string>& effect_ids,
    const std::vector<std::string>& kinship_ids);

// C(i, j) = K(row ID i, column ID j), zero where either ID is not in K.
template <typename Scalar>
Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic> buildRecordLevelCrossKinshipFromEffectIdsTyped(
    const Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>& K, const std::vector<std::string>& row_ids,
    const std::vector<std::string>& column_ids, const std::vector<std::string>& kinship_ids);

// G(i, j) = 1 when records i and j carry the same non-empty normalised label
// (case-sensitive), 0 otherwise; a record without a label has a zero row and
// column, G(i, i) = 0 included.
template <typename Scalar>
Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic> buildGroupingKernelTyped(const std::vector<std::string>& labels);

// The records of each non-empty normalised label, in record order, and the
// label of each group; records without a label are in no group. The grouping
// kernel above as lists, for routines that must not form it densely.
struct RecordGroups {
    std::vector<std::string> labels;                  // one per group, in order of first record
    std::vector<std::vector<std::int64_t>> records;   // the records of each group
};
RecordGroups group_records_by_label(const std::vector<std::string>& labels);

}  // namespace quennix
