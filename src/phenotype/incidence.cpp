/*
 * Matches IDs through hash tables, so that finding a record's column or recognising a repeated ID
 * needs no scan of the list.
 */
#include "phenotype/incidence.h"

#include <unordered_map>
#include <unordered_set>

namespace quennix {

Eigen::MatrixXd createZMatrix(const std::vector<std::string>& record_ids, const std::vector<std::string>& kinship_ids) {
    const Eigen::Index n = static_cast<Eigen::Index>(record_ids.size());
    const Eigen::Index m = static_cast<Eigen::Index>(kinship_ids.size());
    Eigen::MatrixXd Z = Eigen::MatrixXd::Zero(n, m);
    std::unordered_map<std::string, Eigen::Index> column_of;
    column_of.reserve(kinship_ids.size());
    for (Eigen::Index j = 0; j < m; ++j) column_of[kinship_ids[static_cast<std::size_t>(j)]] = j;
    for (Eigen::Index i = 0; i < n; ++i) {
        // With kinship IDs A, B, C a record of B gets the row 0, 1, 0, and each repeat record of B
        // gets the same row.
        const auto it = column_of.find(record_ids[static_cast<std::size_t>(i)]);
        if (it != column_of.end()) Z(i, it->second) = 1.0;
    }
    return Z;
}

std::vector<std::string> unique_ids_preserve_order(const std::vector<std::string>& ids) {
    std::vector<std::string> unique;
    unique.reserve(ids.size());
    std::unordered_set<std::string> seen;
    seen.reserve(2 * ids.size());
    // The insertion succeeds only for an ID not seen before: A, B, A gives A, B.
    for (const std::string& id : ids)
        if (seen.insert(id).second) unique.push_back(id);
    return unique;
}

}  // namespace quennix
