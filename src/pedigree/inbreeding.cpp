/*
 * Finds each individual's inbreeding coefficient as A(i, i) - 1 without forming A. A diagonal
 * needs D of the individual and its ancestors, and D in turn needs F of the parents, so the work
 * goes generation by generation. Within a generation D is filled first, then one member per
 * sire-dam pair is evaluated, each thread using its own scratch, and its F is copied to the full
 * sibs. mendelian_variances applies the same D rule to an F that is already complete.
 */
#include "pedigree/inbreeding.h"

#include <omp.h>

#include <algorithm>
#include <memory>
#include <queue>
#include <stdexcept>

namespace quennix {

namespace {

// Scratch of one thread: a row of L, the set of queued ancestors and the queue.
// Entries are reset as they are used, so one scratch serves every individual.
struct AncestorScratch {
    // Both arrays must be all zero when diagonal_of_A starts; it leaves them so when it returns.
    explicit AncestorScratch(std::size_t n) : L(n, 0.0), queued(n, 0) {}
    std::vector<double> L;
    std::vector<char> queued;
    // A max-heap on position. Parents sit at smaller positions than their offspring, so an
    // ancestor is popped only after all its descendants in the walk.
    std::priority_queue<std::int32_t> youngest_first;
};

// A(i, i) = sum over i and its ancestors j of L_ij^2 D_j, the ancestors taken
// youngest first so each one's L_ij is complete when it is used.
double diagonal_of_A(std::int32_t i, const std::vector<std::int32_t>& s, const std::vector<std::int32_t>& d,
                     const std::vector<double>& D, AncestorScratch& w) {
    double a_ii = 0.0;
    w.L[static_cast<std::size_t>(i)] = 1.0;
    w.youngest_first.push(i);
    w.queued[static_cast<std::size_t>(i)] = 1;
    while (!w.youngest_first.empty()) {
        const auto j = static_cast<std::size_t>(w.youngest_first.top());
        w.youngest_first.pop();
        w.queued[j] = 0;
        // Under selfing both entries are the same p: it is queued once but gets 0.5 * L[j] twice.
        for (const std::int32_t p : {s[j], d[j]}) {
            if (p < 0) continue;
            const auto up = static_cast<std::size_t>(p);
            if (!w.queued[up]) {
                w.queued[up] = 1;
                w.youngest_first.push(p);
            }
            w.L[up] += 0.5 * w.L[j];
        }
        // Offspring of a full-sib mating, founders unrelated: itself 1 * 0.5, two parents 0.25 *
        // 0.5 each, two grandparents 0.25 * 1 each; the sum is 1.25, so F = 0.25.
        a_ii += w.L[j] * w.L[j] * D[j];
        w.L[j] = 0.0;
    }
    return a_ii;
}

// Each known parent takes off a quarter of 1 + F: two non-inbred parents leave 0.5, a single one
// with F = 0.25 leaves 0.6875. Only the parents' F is read.
double variance_of(std::int32_t s, std::int32_t d, const std::vector<double>& F) {
    double v = 1.0;
    for (const std::int32_t p : {s, d})
        if (p >= 0) v -= 0.25 * (1.0 + F[static_cast<std::size_t>(p)]);
    return v;
}

}  // namespace

std::vector<double> mendelian_variances(const std::vector<std::int32_t>& sire, const std::vector<std::int32_t>& dam,
                                        const std::vector<double>& F) {
    std::vector<double> D(sire.size());
    for (std::size_t i = 0; i < sire.size(); ++i) D[i] = variance_of(sire[i], dam[i], F);
    return D;
}

std::vector<double> inbreeding_coefficients(const std::vector<std::int32_t>& sire,
                                            const std::vector<std::int32_t>& dam) {
    const auto n = static_cast<std::int64_t>(sire.size());
    const auto un = static_cast<std::size_t>(n);
    if (dam.size() != un) throw std::invalid_argument("inbreeding_coefficients: parent lists of different lengths");
    // Longest path up to a founder: parents of generations 0 and 2 give 3. No member of a
    // generation is an ancestor of another, which lets a generation be computed in parallel.
    std::vector<std::int32_t> generation(un, 0);
    std::int32_t generations = n > 0 ? 1 : 0;
    for (std::int64_t i = 0; i < n; ++i) {
        for (const std::int32_t p : {sire[i], dam[i]}) {
            // Also rejects an individual listed as its own parent, and ensures generation[p] is
            // final when read below.
            if (p >= i) throw std::invalid_argument("inbreeding_coefficients: a parent follows its offspring");
            if (p >= 0) generation[i] = std::max(generation[i], generation[static_cast<std::size_t>(p)] + 1);
        }
        generations = std::max(generations, generation[i] + 1);
    }
    // Individuals bucketed by generation, ascending within each.
    std::vector<std::int64_t> start(static_cast<std::size_t>(generations) + 1, 0);
    std::vector<std::int32_t> members(un);
    // Counts go one place up so that the running sum turns them into bucket starts: generations 0,
    // 0, 1 give 0, 2, 1 and then 0, 2, 3.
    for (std::int64_t i = 0; i < n; ++i) ++start[static_cast<std::size_t>(generation[i]) + 1];
    for (std::int32_t g = 0; g < generations; ++g) start[g + 1] += start[g];
    {
        std::vector<std::int64_t> next(start.begin(), start.end() - 1);
        for (std::int64_t i = 0; i < n; ++i)
            members[static_cast<std::size_t>(next[static_cast<std::size_t>(generation[i])]++)] =
                static_cast<std::int32_t>(i);
    }

    std::vector<double> F(un, 0.0), D(un, 1.0);
    const int threads = std::max(1, omp_get_max_threads());
    // Filled on first use, so a thread that gets no family never allocates its two n-long arrays.
    std::vector<std::unique_ptr<AncestorScratch>> scratch(static_cast<std::size_t>(threads));
    std::vector<std::int32_t> both_known, family_heads;
    for (std::int32_t g = 0; g < generations; ++g) {
        both_known.clear();
        for (std::int64_t k = start[g]; k < start[g + 1]; ++k) {
            const auto i = static_cast<std::size_t>(members[static_cast<std::size_t>(k)]);
            D[i] = variance_of(sire[i], dam[i], F);  // parents are of earlier generations
            if (sire[i] >= 0 && dam[i] >= 0) both_known.push_back(static_cast<std::int32_t>(i));
        }
        if (both_known.empty()) continue;  // F = 0 with an unknown parent
        // Brings full sibs next to each other, which both the choice of heads and the copying
        // below rely on.
        std::stable_sort(both_known.begin(), both_known.end(), [&](std::int32_t a, std::int32_t b) {
            return sire[a] != sire[b] ? sire[a] < sire[b] : dam[a] < dam[b];
        });
        family_heads.clear();
        for (std::size_t k = 0; k < both_known.size(); ++k) {
            const std::int32_t i = both_known[k];
            if (k == 0 || sire[i] != sire[both_known[k - 1]] || dam[i] != dam[both_known[k - 1]])
                family_heads.push_back(i);
        }
        const auto families = static_cast<std::int64_t>(family_heads.size());
        // Small generations stay on one thread: with 8 threads, a team is used from 32 families
        // on.
        const int team = families >= 4 * threads ? threads : 1;
#pragma omp parallel for num_threads(team) schedule(dynamic, 8)
        for (std::int64_t f = 0; f < families; ++f) {
            auto& w = scratch[static_cast<std::size_t>(omp_get_thread_num())];
            if (!w) w = std::make_unique<AncestorScratch>(un);
            const std::int32_t i = family_heads[static_cast<std::size_t>(f)];
            // Each thread writes only its own heads' F and reads D, which is already complete for
            // this generation and the earlier ones.
            F[static_cast<std::size_t>(i)] = diagonal_of_A(i, sire, dam, D, *w) - 1.0;
        }
        // Must run in ascending k: the value passes from the head to the second sib, from there to
        // the third, and so on.
        for (std::size_t k = 1; k < both_known.size(); ++k) {
            const std::int32_t i = both_known[k], prev = both_known[k - 1];
            if (sire[i] == sire[prev] && dam[i] == dam[prev]) F[static_cast<std::size_t>(i)] = F[static_cast<std::size_t>(prev)];
        }
    }
    return F;
}

}  // namespace quennix
