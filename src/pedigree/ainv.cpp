#include "pedigree/ainv.h"

#include <cstdint>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <unordered_map>

namespace quennix {

SparseInverseF build_Ainv_from_pedigree(const PedigreeMap& map, const std::vector<std::string>& order,
                                        std::vector<std::string>& ids) {
    ids = order;
    if (order.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw std::runtime_error("Pedigree has too many individuals for a sparse inverse.");
    const auto n = static_cast<std::int64_t>(order.size());
    std::unordered_map<std::string, std::int64_t> position;
    position.reserve(order.size());
    for (std::int64_t i = 0; i < n; ++i) position.emplace(order[i], i);

    std::vector<std::int64_t> sire(static_cast<std::size_t>(n), -1), dam(static_cast<std::size_t>(n), -1);
    std::vector<char> has_row(static_cast<std::size_t>(n), 0);
    for (std::int64_t i = 0; i < n; ++i) {
        const auto entry = map.find(order[i]);
        if (entry == map.end()) continue;
        has_row[i] = 1;
        auto locate = [&](const std::string& parent) -> std::int64_t {
            if (is_missing_parent(parent)) return -1;
            const auto it = position.find(parent);
            if (it == position.end())
                throw std::runtime_error("Parent " + parent + " of individual " + order[i] +
                                         " is not in the pedigree order.");
            return it->second;
        };
        sire[i] = locate(entry->second.first);
        dam[i] = locate(entry->second.second);
    }

    // Henderson's rules without inbreeding: every stored file, the pedigree
    // recovered from an inverse and the observed-animal blocks rely on these
    // exact values, so parents' inbreeding is deliberately not taken into account.
    using Triplet = Eigen::Triplet<float, std::int32_t>;
    std::vector<Triplet> triplets;
    triplets.reserve(static_cast<std::size_t>(n) * 8);
    auto add = [&](std::int64_t r, std::int64_t c, float v) {
        triplets.emplace_back(static_cast<std::int32_t>(r), static_cast<std::int32_t>(c), v);
    };
    const float four_thirds = 4.0f / 3.0f, two_thirds = 2.0f / 3.0f, one_third = 1.0f / 3.0f;
    for (std::int64_t i = 0; i < n; ++i) {
        if (!has_row[i]) continue;
        const std::int64_t s = sire[i], d = dam[i];
        if (s < 0 && d < 0) {
            add(i, i, 1.0f);
            continue;
        }
        if (s < 0 || d < 0) {
            const std::int64_t p = s < 0 ? d : s;
            add(i, i, four_thirds);
            add(i, p, -two_thirds);
            add(p, i, -two_thirds);
            add(p, p, one_third);
            continue;
        }
        add(i, i, 2.0f);
        add(i, s, -1.0f);
        add(s, i, -1.0f);
        add(s, s, 0.5f);
        add(i, d, -1.0f);
        add(d, i, -1.0f);
        add(d, d, 0.5f);
        // Also when sire and dam are one individual (selfing): the parent's
        // diagonal then receives 2 in all, as the offspring's term (1, -1) times
        // 2 times (1, -1)' needs; without it the term is indefinite.
        add(s, d, 0.5f);
        add(d, s, 0.5f);
    }

    SparseInverseF ainv(n, n);
    ainv.setFromTriplets(triplets.begin(), triplets.end());
    ainv.makeCompressed();
    std::cout << "Finish A sparse inverse matrix construction : " << n << "x" << n << ", nnz=" << ainv.nonZeros()
              << "\n";
    return ainv;
}

}  // namespace quennix
