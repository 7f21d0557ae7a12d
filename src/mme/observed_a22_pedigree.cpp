/*
 * Builds the dense relationship block of the observed animals from a pedigree file. The IDs are
 * first reduced to distinct slots, each slot is then matched to its row of the ordered pedigree,
 * and Colleau's product runs over the distinct animals. Repeated IDs are expanded only at the end,
 * so the result still has one row and column per requested ID, in the caller's order.
 */
#include "mme/observed_a22_pedigree.h"

#include <cstdint>
#include <stdexcept>
#include <unordered_map>

#include "core/run_log.h"
#include "pedigree/genotyped_relationships.h"
#include "pedigree/pedigree_rows.h"

namespace quennix {

Eigen::MatrixXd build_observed_A22_from_pedigree_selective(const std::string& pedigree_path,
                                                          const std::vector<std::string>& observed_ids, Logger& log) {
    log << "👉 Building observed-only pedigree closure A22 from: " << pedigree_path << "\n";
    const OrderedPedigree ped = read_ordered_pedigree(pedigree_path);
    const std::size_t m = observed_ids.size();

    // Each distinct observed ID once, at the pedigree position it is found at.
    std::unordered_map<std::string, std::int64_t> slot_of;
    slot_of.reserve(m);
    std::vector<std::int64_t> slot(m);
    for (std::size_t k = 0; k < m; ++k) {
        // A repeated ID keeps the slot of its first occurrence: B, A, B gives slots 0, 1, 0 and
        // two targets.
        const auto inserted = slot_of.emplace(observed_ids[k], static_cast<std::int64_t>(slot_of.size()));
        slot[k] = inserted.first->second;
    }
    std::vector<std::int64_t> targets(slot_of.size(), -1);
    for (std::size_t i = 0; i < ped.ids.size(); ++i) {
        const auto found = slot_of.find(ped.ids[i]);
        if (found != slot_of.end()) targets[static_cast<std::size_t>(found->second)] = static_cast<std::int64_t>(i);
    }
    // Checked before the product, so that no target of -1 reaches it as a pedigree position.
    for (std::size_t k = 0; k < m; ++k)
        if (targets[static_cast<std::size_t>(slot[k])] < 0)
            throw std::runtime_error("Observed ID not found in pedigree: " + observed_ids[k]);
    log << "   Colleau's product over the observed animals and their ancestors (" << ped.ids.size()
        << " animals in the pedigree, " << targets.size() << " observed)\n";

    const Eigen::MatrixXd distinct = relationships_among(ped.sire, ped.dam, targets, false);
    if (targets.size() == m) return distinct;  // no repeats: slot[k] == k
    Eigen::MatrixXd A22(static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(m));
    for (std::size_t j = 0; j < m; ++j)
        for (std::size_t i = 0; i < m; ++i) A22(i, j) = distinct(slot[i], slot[j]);
    return A22;
}

}  // namespace quennix
