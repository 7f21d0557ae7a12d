#include "pedigree/ainv.h"

#include <cstdint>
#include <iostream>
#include <limits>
#include <queue>
#include <stdexcept>
#include <unordered_map>

namespace {

// Inbreeding coefficients by Meuwissen and Luo (1992): each individual's
// ancestors are visited youngest first, accumulating its row of the Cholesky-type
// factor L of A = L D L'. A parent that does not precede its offspring (only in
// an order forced through a loop) is treated as unknown here.
std::vector<double> inbreeding_coefficients(const std::vector<std::int64_t>& sire,
                                            const std::vector<std::int64_t>& dam) {
    const auto n = static_cast<std::int64_t>(sire.size());
    std::vector<std::int64_t> s(sire), d(dam);
    for (std::int64_t i = 0; i < n; ++i) {
        if (s[i] >= i) s[i] = -1;
        if (d[i] >= i) d[i] = -1;
    }
    std::vector<double> F(static_cast<std::size_t>(n), 0.0), D(static_cast<std::size_t>(n), 1.0), L(static_cast<std::size_t>(n), 0.0);
    std::vector<char> queued(static_cast<std::size_t>(n), 0);
    std::priority_queue<std::int64_t> youngest_first;
    auto f_of = [&](std::int64_t p) { return p < 0 ? -1.0 : F[p]; };
    for (std::int64_t i = 0; i < n; ++i) {
        D[i] = 0.5 - 0.25 * (f_of(s[i]) + f_of(d[i]));
        if (s[i] < 0 || d[i] < 0) continue;  // F = 0 with an unknown parent
        if (i > 0 && s[i] == s[i - 1] && d[i] == d[i - 1]) {
            F[i] = F[i - 1];  // full sibs next to each other
            continue;
        }
        double a_ii = 0.0;
        L[i] = 1.0;
        youngest_first.push(i);
        queued[i] = 1;
        while (!youngest_first.empty()) {
            const std::int64_t j = youngest_first.top();
            youngest_first.pop();
            queued[j] = 0;
            for (const std::int64_t p : {s[j], d[j]}) {
                if (p < 0) continue;
                if (!queued[p]) {
                    queued[p] = 1;
                    youngest_first.push(p);
                }
                L[p] += 0.5 * L[j];
            }
            a_ii += L[j] * L[j] * D[j];
            L[j] = 0.0;
        }
        F[i] = a_ii - 1.0;
    }
    return F;
}

}  // namespace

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

    const std::vector<double> F = inbreeding_coefficients(sire, dam);

    using Triplet = Eigen::Triplet<float, std::int32_t>;
    std::vector<Triplet> triplets;
    triplets.reserve(static_cast<std::size_t>(n) * 8);
    auto add = [&](std::int64_t r, std::int64_t c, double v) {
        triplets.emplace_back(static_cast<std::int32_t>(r), static_cast<std::int32_t>(c), static_cast<float>(v));
    };
    for (std::int64_t i = 0; i < n; ++i) {
        if (!has_row[i]) continue;
        const std::int64_t s = sire[i], d = dam[i];
        if (s < 0 && d < 0) {
            add(i, i, 1.0);
            continue;
        }
        if (s < 0 || d < 0) {
            const std::int64_t p = s < 0 ? d : s;
            const double alpha = 1.0 / (0.75 - 0.25 * F[p]);
            add(i, i, alpha);
            add(i, p, -alpha / 2);
            add(p, i, -alpha / 2);
            add(p, p, alpha / 4);
            continue;
        }
        const double mendelian = 0.5 - 0.25 * (F[s] + F[d]);
        if (!(mendelian > 0.0))
            throw std::runtime_error("Both parents of " + order[i] +
                                     " are completely inbred: the relationship matrix is singular.");
        const double alpha = 1.0 / mendelian;
        add(i, i, alpha);
        add(i, s, -alpha / 2);
        add(s, i, -alpha / 2);
        add(s, s, alpha / 4);
        add(i, d, -alpha / 2);
        add(d, i, -alpha / 2);
        add(d, d, alpha / 4);
        // Also when sire and dam are one individual (selfing): its diagonal then
        // receives alpha in all, as the inverse needs.
        add(s, d, alpha / 4);
        add(d, s, alpha / 4);
    }

    SparseInverseF ainv(n, n);
    ainv.setFromTriplets(triplets.begin(), triplets.end());
    ainv.makeCompressed();
    std::cout << "Finish A sparse inverse matrix construction : " << n << "x" << n << ", nnz=" << ainv.nonZeros()
              << "\n";
    return ainv;
}
