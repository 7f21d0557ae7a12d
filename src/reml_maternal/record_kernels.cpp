/*
 * Expands kinship matrices from animals to records and builds the matrices that group records. IDs
 * are first turned into kinship positions, with -1 for no match, and the kernel builders then copy
 * entries by position and leave zeros for unmatched records. The grouping kernel is filled from
 * the same record lists that group_records_by_label returns to callers. The templates are compiled
 * here for double and float only.
 */
#include "reml_maternal/record_kernels.h"

#include <unordered_map>

#include "numerics/dense_cholesky.h"
#include "phenotype/cell_rules.h"

namespace quennix {

namespace {

template <typename Scalar>
using Dense = Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>;

// Assignment through operator[] lets a later duplicate overwrite an earlier one, so the IDs A, B,
// A map A to 2.
std::unordered_map<std::string, int> kinship_positions(const std::vector<std::string>& kinship_ids) {
    std::unordered_map<std::string, int> where;
    where.reserve(2 * kinship_ids.size() + 1);
    for (std::size_t i = 0; i < kinship_ids.size(); ++i) where[kinship_ids[i]] = static_cast<int>(i);
    return where;
}

}  // namespace

// The result has one entry per effect ID, in the same order, and IDs may repeat. With kinship IDs
// A, B the effect IDs B, X, B give 1, -1, 1.
std::vector<int> map_random_effect_ids_to_indices(const std::vector<std::string>& effect_ids,
                                                  const std::vector<std::string>& kinship_ids) {
    const std::unordered_map<std::string, int> where = kinship_positions(kinship_ids);
    std::vector<int> indices(effect_ids.size(), -1);
    for (std::size_t i = 0; i < effect_ids.size(); ++i) {
        const std::string label = normalize_random_effect_group_id(effect_ids[i]);
        // Skipped before the lookup, so a record without an ID stays at -1 even if the kinship
        // list itself holds an empty ID.
        if (label.empty()) continue;
        const auto found = where.find(label);
        if (found != where.end()) indices[i] = found->second;
    }
    return indices;
}

// Goes the other way, from positions back to IDs. The sign is tested before the cast to size_t,
// which would turn -1 into a huge number.
std::vector<std::string> collect_effect_level_ids(const std::vector<std::string>& level_ids,
                                                  const std::vector<int>& indices) {
    std::vector<std::string> out(indices.size());
    for (std::size_t i = 0; i < indices.size(); ++i)
        if (indices[i] >= 0 && static_cast<std::size_t>(indices[i]) < level_ids.size())
            out[i] = level_ids[static_cast<std::size_t>(indices[i])];
    return out;
}

// Records of the same animal share a kinship row: indices 1, 1, -1 give K(1, 1) in the whole
// upper-left 2 x 2 block and zeros in the third row and column.
template <typename Scalar>
Dense<Scalar> buildRecordLevelKinshipFromIndicesTyped(const Dense<Scalar>& K, const std::vector<int>& indices) {
    const auto n = static_cast<Eigen::Index>(indices.size());
    Dense<Scalar> R = Dense<Scalar>::Zero(n, n);
    // Each index is tested against both extents of K, because it serves as a row for some pairs
    // and as a column for others.
    const auto inside = [&](int a, Eigen::Index extent) { return a >= 0 && static_cast<Eigen::Index>(a) < extent; };
    // Column by column over the lower triangle, then mirrored: each pair read once.
    for (Eigen::Index j = 0; j < n; ++j) {
        const int b = indices[static_cast<std::size_t>(j)];
        if (!inside(b, K.cols()) || !inside(b, K.rows())) continue;
        for (Eigen::Index i = j; i < n; ++i) {
            const int a = indices[static_cast<std::size_t>(i)];
            if (!inside(a, K.rows()) || !inside(a, K.cols())) continue;
            // The position a can be smaller than b even though i >= j, so this reads from either
            // triangle of K. K must be symmetric with both triangles filled.
            R(i, j) = K(a, b);
        }
    }
    // Without this step the entries above the diagonal would stay zero.
    mirror_lower_to_upper(R);
    return R;
}

template <typename Scalar>
Dense<Scalar> buildRecordLevelKinshipFromEffectIdsTyped(const Dense<Scalar>& K,
                                                        const std::vector<std::string>& effect_ids,
                                                        const std::vector<std::string>& kinship_ids) {
    return buildRecordLevelKinshipFromIndicesTyped(K, map_random_effect_ids_to_indices(effect_ids, kinship_ids));
}

// The two ID lists may differ in length and meaning, so the result need not be square or symmetric
// and every cell is filled directly, without mirroring. Both lists are looked up in the same
// kinship order.
template <typename Scalar>
Dense<Scalar> buildRecordLevelCrossKinshipFromEffectIdsTyped(const Dense<Scalar>& K,
                                                             const std::vector<std::string>& row_ids,
                                                             const std::vector<std::string>& column_ids,
                                                             const std::vector<std::string>& kinship_ids) {
    const std::vector<int> r = map_random_effect_ids_to_indices(row_ids, kinship_ids);
    const std::vector<int> c = map_random_effect_ids_to_indices(column_ids, kinship_ids);
    Dense<Scalar> C = Dense<Scalar>::Zero(static_cast<Eigen::Index>(r.size()), static_cast<Eigen::Index>(c.size()));
    for (std::size_t j = 0; j < c.size(); ++j) {
        // An unknown column is skipped whole and keeps its zeros; unknown rows are skipped inside
        // the loop.
        if (c[j] < 0 || c[j] >= K.cols()) continue;
        for (std::size_t i = 0; i < r.size(); ++i)
            if (r[i] >= 0 && r[i] < K.rows())
                C(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = K(r[i], c[j]);
    }
    return C;
}

// One pass over the records. The map holds each label's position in the two output vectors, which
// grow together, so labels[g] always belongs to records[g].
RecordGroups group_records_by_label(const std::vector<std::string>& labels) {
    RecordGroups groups;
    std::unordered_map<std::string, std::size_t> group_of;
    group_of.reserve(2 * labels.size() + 1);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        std::string label = normalize_random_effect_group_id(labels[i]);
        if (label.empty()) continue;
        const auto found = group_of.find(label);
        if (found == group_of.end()) {
            // The size before the push is the index of the new group. The map must take its copy
            // of the label before the next line moves the string away.
            group_of.emplace(label, groups.labels.size());
            groups.labels.push_back(std::move(label));
            groups.records.push_back({static_cast<std::int64_t>(i)});
        } else {
            groups.records[found->second].push_back(static_cast<std::int64_t>(i));
        }
    }
    return groups;
}

// Writes a block of ones for each group, so the work grows with the squared group sizes. Labels D,
// E, D set (0, 0), (0, 2), (2, 0), (2, 2) and (1, 1).
template <typename Scalar>
Dense<Scalar> buildGroupingKernelTyped(const std::vector<std::string>& labels) {
    const auto n = static_cast<Eigen::Index>(labels.size());
    Dense<Scalar> G = Dense<Scalar>::Zero(n, n);
    // The loop binds directly to a member of the returned temporary, which keeps the whole
    // temporary alive until the loop ends.
    for (const std::vector<std::int64_t>& members : group_records_by_label(labels).records)
        for (const std::int64_t i : members)
            for (const std::int64_t j : members) G(i, j) = Scalar(1);
    return G;
}

// The template bodies are visible only in this source, so another scalar type needs its own line
// below or callers will fail to link.
#define QUENNIX_RECORD_KERNELS(Scalar)                                                                               \
    template Dense<Scalar> buildRecordLevelKinshipFromIndicesTyped<Scalar>(const Dense<Scalar>&,                      \
                                                                           const std::vector<int>&);                 \
    template Dense<Scalar> buildRecordLevelKinshipFromEffectIdsTyped<Scalar>(                                        \
        const Dense<Scalar>&, const std::vector<std::string>&, const std::vector<std::string>&);                     \
    template Dense<Scalar> buildRecordLevelCrossKinshipFromEffectIdsTyped<Scalar>(                                   \
        const Dense<Scalar>&, const std::vector<std::string>&, const std::vector<std::string>&,                      \
        const std::vector<std::string>&);                                                                            \
    template Dense<Scalar> buildGroupingKernelTyped<Scalar>(const std::vector<std::string>&);
QUENNIX_RECORD_KERNELS(double)
QUENNIX_RECORD_KERNELS(float)
#undef QUENNIX_RECORD_KERNELS

}  // namespace quennix
