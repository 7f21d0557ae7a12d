/*
 * Builds a sparse inverse relationship matrix column by column from parent positions. Offspring
 * lists tell which individuals' terms reach a column; one pass counts those terms, a second writes
 * them into the column's own slice, where they are sorted and merged, and a last one copies the
 * result into compressed storage. Since a column is written by one thread and its terms come in a
 * fixed order, the sums do not depend on the number of threads. The entry point for ID maps
 * translates names to positions first and then takes the same path.
 */
#include "pedigree/ainv.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <ostream>
#include <stdexcept>

#include "core/id_positions.h"
#include "numerics/parallel_threshold.h"

namespace quennix {

namespace {

struct Entry {
    std::int32_t row;
    float value;
};

// Henderson's terms of individual i in the order they are summed: 9 with both
// parents (also for selfing: the parent's diagonal then receives 2 in all, as the
// offspring's term (1, -1) times 2 times (1, -1)' needs; without the pair the
// term is indefinite), 4 with one, 1 with none. emit(row, column, value).
template <class Emit>
void henderson_terms(std::int64_t i, std::int64_t s, std::int64_t d, Emit&& emit) {
    if (s < 0 && d < 0) {
        emit(i, i, 1.0f);
        return;
    }
    if (s < 0 || d < 0) {
        // One known parent: the weight 4/3 times (1, -1/2)(1, -1/2)' gives 4/3, -2/3 and 1/3.
        const std::int64_t p = s < 0 ? d : s;
        emit(i, i, 4.0f / 3.0f);
        emit(i, p, -2.0f / 3.0f);
        emit(p, i, -2.0f / 3.0f);
        emit(p, p, 1.0f / 3.0f);
        return;
    }
    // Two known parents: the weight 2 times the products of (1, -1/2, -1/2) gives 2, -1 and 1/2.
    emit(i, i, 2.0f);
    emit(i, s, -1.0f);
    emit(s, i, -1.0f);
    emit(s, s, 0.5f);
    emit(i, d, -1.0f);
    emit(d, i, -1.0f);
    emit(d, d, 0.5f);
    emit(s, d, 0.5f);
    emit(d, s, 0.5f);
}

// Sorts one column's entries by row, keeping the order of equal rows (the order
// they were emitted in), and sums each row's entries in that order. Returns the
// number of distinct rows, packed at the front.
std::int64_t collapse_column(Entry* first, Entry* last) {
    const auto size = last - first;
    // Both sorts are stable; the insertion sort is so because it moves past strictly larger rows
    // only. Stability matters since single-precision sums depend on the order of their terms.
    if (size <= 32) {
        for (Entry* a = first + 1; a < last; ++a) {
            const Entry e = *a;
            Entry* b = a;
            while (b > first && (b - 1)->row > e.row) {
                *b = *(b - 1);
                --b;
            }
            *b = e;
        }
    } else {
        std::stable_sort(first, last, [](const Entry& a, const Entry& b) { return a.row < b.row; });
    }
    // Merging in place works because kept never runs ahead of e. Rows 1, 1, 3 with values 2, 0.5,
    // -1 become (1, 2.5), (3, -1) and the result is 2. A sum of zero stays as a stored entry.
    std::int64_t kept = 0;
    for (Entry* e = first; e < last; ++e) {
        if (kept > 0 && first[kept - 1].row == e->row)
            first[kept - 1].value += e->value;
        else
            first[kept++] = *e;
    }
    return kept;
}

}  // namespace

SparseInverseF ainv_from_parent_positions(const std::vector<std::int32_t>& sire, const std::vector<std::int32_t>& dam,
                                          const std::vector<char>* contributes) {
    const auto n = static_cast<std::int64_t>(sire.size());
    if (static_cast<std::int64_t>(dam.size()) != n || (contributes && static_cast<std::int64_t>(contributes->size()) != n))
        throw std::invalid_argument("ainv_from_parent_positions: parent lists of different lengths");
    if (n > std::numeric_limits<std::int32_t>::max())
        throw std::runtime_error("Pedigree has too many individuals for a sparse inverse.");
    // Checked before the positions are used as indices below; -1 is the one negative value
    // allowed.
    for (std::int64_t i = 0; i < n; ++i)
        if (sire[i] >= n || dam[i] >= n || sire[i] < -1 || dam[i] < -1)
            throw std::invalid_argument("ainv_from_parent_positions: parent position outside the pedigree");
    auto adds = [&](std::int64_t i) { return !contributes || (*contributes)[static_cast<std::size_t>(i)]; };

    // Column c receives terms from c itself and from its offspring: list the
    // offspring of each individual (a selfed one once, an own parent never).
    std::vector<std::int64_t> first_child(static_cast<std::size_t>(n) + 1, 0);
    // Passes each distinct parent once. Listing a selfed offspring twice, or an individual as its
    // own child, would add its terms to that column twice.
    auto parents_of = [&](std::int64_t i, auto&& f) {
        if (!adds(i)) return;
        if (sire[i] >= 0 && sire[i] != i) f(sire[i]);
        if (dam[i] >= 0 && dam[i] != i && dam[i] != sire[i]) f(dam[i]);
    };
    // Counts are stored one place up so that the running sum turns them into starts: 2, 0 and 1
    // children give 0, 2, 2, 3.
    for (std::int64_t i = 0; i < n; ++i) parents_of(i, [&](std::int64_t p) { ++first_child[p + 1]; });
    for (std::int64_t c = 0; c < n; ++c) first_child[c + 1] += first_child[c];
    std::vector<std::int32_t> children(static_cast<std::size_t>(first_child[n]));
    {
        // A moving copy of the starts. Because i ascends, each child list ends up in ascending
        // order, which the merge below relies on.
        std::vector<std::int64_t> next(first_child.begin(), first_child.end() - 1);
        for (std::int64_t i = 0; i < n; ++i)
            parents_of(i, [&](std::int64_t p) { children[static_cast<std::size_t>(next[p]++)] = static_cast<std::int32_t>(i); });
    }
    // The individuals whose terms reach column c, in ascending order, so each
    // position's terms are summed in the order of the individuals they come from.
    auto for_each_contributor = [&](std::int64_t c, auto&& f) {
        // Merges c into its sorted child list, as a child may stand before its parent: c = 5 with
        // children 3 and 8 yields 3, 5, 8. A column whose individual adds nothing starts as done,
        // so only its children are visited.
        bool own_done = !adds(c);
        for (std::int64_t k = first_child[c]; k < first_child[c + 1]; ++k) {
            const std::int64_t o = children[static_cast<std::size_t>(k)];
            if (!own_done && c < o) {
                f(c);
                own_done = true;
            }
            f(o);
        }
        if (!own_done) f(c);
    };
    auto terms_in_column = [&](std::int64_t c, auto&& emit) {
        // Generates all terms of each contributor and keeps those of column c. With founders 0 and
        // 1 and their child 2, column 0 receives 1 from itself and -1, 0.5, 0.5 from the child:
        // four terms that merge into rows 0, 1, 2 with 1.5, 0.5, -1.
        for_each_contributor(c, [&](std::int64_t i) {
            henderson_terms(i, sire[i], dam[i], [&](std::int64_t r, std::int64_t col, float v) {
                if (col == c) emit(r, v);
            });
        });
    };

    // After the running sum, column c owns entries bucket[c] to bucket[c + 1]. The counting and
    // filling passes must use the same generator, or the writes would leave their slice.
    std::vector<std::int64_t> bucket(static_cast<std::size_t>(n) + 1, 0);
#pragma omp parallel for schedule(dynamic, 4096) if (n >= PARALLEL_MIN_ITEMS)
    for (std::int64_t c = 0; c < n; ++c) {
        std::int64_t count = 0;
        terms_in_column(c, [&count](std::int64_t, float) { ++count; });
        bucket[c + 1] = count;
    }
    for (std::int64_t c = 0; c < n; ++c) bucket[c + 1] += bucket[c];
    std::vector<Entry> entries(static_cast<std::size_t>(bucket[n]));
    std::vector<std::int64_t> kept(static_cast<std::size_t>(n));
#pragma omp parallel for schedule(dynamic, 4096) if (n >= PARALLEL_MIN_ITEMS)
    for (std::int64_t c = 0; c < n; ++c) {
        Entry* at = entries.data() + bucket[c];
        terms_in_column(c, [&at](std::int64_t r, float v) { *at++ = {static_cast<std::int32_t>(r), v}; });
        kept[c] = collapse_column(entries.data() + bucket[c], entries.data() + bucket[c + 1]);
    }

    SparseInverseF ainv(n, n);
    std::int64_t stored = 0;
    for (std::int64_t c = 0; c < n; ++c) stored += kept[c];
    // The column starts are 32-bit, so the total is checked before they are accumulated. The
    // 64-bit buckets may be larger, as they count terms before merging.
    if (stored > std::numeric_limits<std::int32_t>::max())
        throw std::runtime_error("Pedigree has too many individuals for a sparse inverse.");
    ainv.resizeNonZeros(stored);
    std::int32_t* outer = ainv.outerIndexPtr();
    outer[0] = 0;
    for (std::int64_t c = 0; c < n; ++c) outer[c + 1] = static_cast<std::int32_t>(outer[c] + kept[c]);
#pragma omp parallel for schedule(dynamic, 4096) if (n >= PARALLEL_MIN_ITEMS)
    for (std::int64_t c = 0; c < n; ++c) {
        const Entry* from = entries.data() + bucket[c];
        for (std::int64_t k = 0; k < kept[c]; ++k) {
            ainv.innerIndexPtr()[outer[c] + k] = from[k].row;
            ainv.valuePtr()[outer[c] + k] = from[k].value;
        }
    }
    return ainv;
}

SparseInverseF build_Ainv_from_pedigree(const PedigreeMap& map, const std::vector<std::string>& order,
                                        std::vector<std::string>& ids, std::ostream& out) {
    ids = order;
    if (order.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw std::runtime_error("Pedigree has too many individuals for a sparse inverse.");
    const auto n = static_cast<std::int64_t>(order.size());
    const IdPositions position = unique_id_positions(order, "the pedigree order");

    std::vector<std::int32_t> sire(static_cast<std::size_t>(n), -1), dam(static_cast<std::size_t>(n), -1);
    // Separates an ID without a map entry from a founder with both parents missing: the founder
    // adds 1 to its diagonal, the other adds no terms of its own, though its offspring still add
    // theirs to its column.
    std::vector<char> has_row(static_cast<std::size_t>(n), 0);
    for (std::int64_t i = 0; i < n; ++i) {
        const auto entry = map.find(order[i]);
        if (entry == map.end()) continue;
        has_row[i] = 1;
        // A parent marked missing becomes -1, but a named parent absent from the order is an
        // error, since treating it as unknown would silently change the matrix.
        auto locate = [&](const std::string& parent) -> std::int32_t {
            if (is_missing_parent(parent)) return -1;
            const auto it = position.find(parent);
            if (it == position.end())
                throw std::runtime_error("Parent " + parent + " of individual " + order[i] +
                                         " is not in the pedigree order.");
            return static_cast<std::int32_t>(it->second);
        };
        sire[i] = locate(entry->second.first);
        dam[i] = locate(entry->second.second);
    }
    SparseInverseF ainv = ainv_from_parent_positions(sire, dam, &has_row);
    print_ainv_built(ainv, out);
    return ainv;
}

void print_ainv_built(const SparseInverseF& ainv, std::ostream& out) {
    out << "Finish A sparse inverse matrix construction : " << ainv.rows() << "x" << ainv.cols()
        << ", nnz=" << ainv.nonZeros() << "\n";
}

}  // namespace quennix
