#include "pedigree/ainv.h"

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <limits>
#include <memory>
#include <queue>
#include <stdexcept>
#include <unordered_map>

namespace {

// Scratch of one thread: a row of L, the set of queued ancestors and the queue.
// Entries are reset as they are used, so one scratch serves every individual.
struct AncestorScratch {
    explicit AncestorScratch(std::size_t n) : L(n, 0.0), queued(n, 0) {}
    std::vector<double> L;
    std::vector<char> queued;
    std::priority_queue<std::int64_t> youngest_first;
};

// Diagonal element A(i, i) by Meuwissen and Luo (1992): i's ancestors are visited
// youngest first, accumulating its row of L in A = L D L'. Needs D of i and of
// every ancestor, and parents that precede their offspring.
double diagonal_of_A(std::int64_t i, const std::vector<std::int64_t>& s, const std::vector<std::int64_t>& d,
                     const std::vector<double>& D, AncestorScratch& w) {
    double a_ii = 0.0;
    w.L[i] = 1.0;
    w.youngest_first.push(i);
    w.queued[i] = 1;
    while (!w.youngest_first.empty()) {
        const std::int64_t j = w.youngest_first.top();
        w.youngest_first.pop();
        w.queued[j] = 0;
        for (const std::int64_t p : {s[j], d[j]}) {
            if (p < 0) continue;
            if (!w.queued[p]) {
                w.queued[p] = 1;
                w.youngest_first.push(p);
            }
            w.L[p] += 0.5 * w.L[j];
        }
        a_ii += w.L[j] * w.L[j] * D[j];
        w.L[j] = 0.0;
    }
    return a_ii;
}

// Inbreeding coefficients of every individual. Individuals are taken generation
// by generation (a generation depends only on earlier ones); within one, each
// full-sib family is computed once, the families in parallel over the OpenMP
// threads. Every value is computed the same way whatever the thread count. A
// parent that does not precede its offspring (only in an order forced through a
// loop) is treated as unknown here.
std::vector<double> inbreeding_coefficients(const std::vector<std::int64_t>& sire,
                                            const std::vector<std::int64_t>& dam) {
    const auto n = static_cast<std::int64_t>(sire.size());
    const auto un = static_cast<std::size_t>(n);
    std::vector<std::int64_t> s(sire), d(dam);
    std::vector<std::int64_t> generation(un, 0);
    std::int64_t generations = n > 0 ? 1 : 0;
    for (std::int64_t i = 0; i < n; ++i) {
        if (s[i] >= i) s[i] = -1;
        if (d[i] >= i) d[i] = -1;
        for (const std::int64_t p : {s[i], d[i]})
            if (p >= 0) generation[i] = std::max(generation[i], generation[p] + 1);
        generations = std::max(generations, generation[i] + 1);
    }
    // Individuals bucketed by generation, ascending within each.
    std::vector<std::int64_t> start(static_cast<std::size_t>(generations) + 1, 0), members(un);
    for (std::int64_t i = 0; i < n; ++i) ++start[generation[i] + 1];
    for (std::int64_t g = 0; g < generations; ++g) start[g + 1] += start[g];
    {
        std::vector<std::int64_t> next(start.begin(), start.end() - 1);
        for (std::int64_t i = 0; i < n; ++i) members[next[generation[i]]++] = i;
    }

    std::vector<double> F(un, 0.0), D(un, 1.0);
    auto f_of = [&](std::int64_t p) { return p < 0 ? -1.0 : F[p]; };
    const int threads = std::max(1, omp_get_max_threads());
    std::vector<std::unique_ptr<AncestorScratch>> scratch(static_cast<std::size_t>(threads));
    std::vector<std::int64_t> family_heads;  // first member of each full-sib family
    std::vector<std::int64_t> both_known;
    for (std::int64_t g = 0; g < generations; ++g) {
        both_known.clear();
        for (std::int64_t k = start[g]; k < start[g + 1]; ++k) {
            const std::int64_t i = members[k];
            D[i] = 0.5 - 0.25 * (f_of(s[i]) + f_of(d[i]));  // parents are of earlier generations
            if (s[i] >= 0 && d[i] >= 0) both_known.push_back(i);
        }
        if (both_known.empty()) continue;  // F = 0 with an unknown parent
        std::stable_sort(both_known.begin(), both_known.end(), [&](std::int64_t a, std::int64_t b) {
            return s[a] != s[b] ? s[a] < s[b] : d[a] < d[b];
        });
        family_heads.clear();
        for (std::size_t k = 0; k < both_known.size(); ++k) {
            const std::int64_t i = both_known[k];
            if (k == 0 || s[i] != s[both_known[k - 1]] || d[i] != d[both_known[k - 1]]) family_heads.push_back(i);
        }
        const auto families = static_cast<std::int64_t>(family_heads.size());
        const int team = families >= 4 * threads ? threads : 1;
#pragma omp parallel for num_threads(team) schedule(dynamic, 8)
        for (std::int64_t f = 0; f < families; ++f) {
            auto& w = scratch[static_cast<std::size_t>(omp_get_thread_num())];
            if (!w) w = std::make_unique<AncestorScratch>(un);
            const std::int64_t i = family_heads[static_cast<std::size_t>(f)];
            F[i] = diagonal_of_A(i, s, d, D, *w) - 1.0;
        }
        for (std::size_t k = 1; k < both_known.size(); ++k) {
            const std::int64_t i = both_known[k], prev = both_known[k - 1];
            if (s[i] == s[prev] && d[i] == d[prev]) F[i] = F[prev];
        }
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
