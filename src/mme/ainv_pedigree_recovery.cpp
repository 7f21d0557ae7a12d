/*
 * Splits the sparse inverse into a diagonal array and, for each row, a list of the entries left of
 * the diagonal, then walks the rows from last to first. At each row the negative entries name the
 * parents, the values are checked against the founder, one-parent or two-parent pattern, and that
 * family's share is subtracted from both stores. Parents sit at lower positions, so a row is
 * reached only after its offspring's shares are gone. The first mismatch ends the walk with an
 * error.
 */
#include "mme/ainv_pedigree_recovery.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/number_text.h"
#include "core/run_log.h"

namespace quennix {

namespace {

constexpr double PRUNE_TOL = 5e-4;
// The pattern checks scale this by the expected value: a diagonal of 2 may be off by 0.002.
constexpr double DIAG_TOL = 1e-3;

// The entries of one row left of the diagonal, (column, value), columns ascending.
using RowList = std::vector<std::pair<int, double>>;

void prune(RowList& row) {
    row.erase(std::remove_if(row.begin(), row.end(), [](const auto& e) { return std::abs(e.second) <= PRUNE_TOL; }),
              row.end());
}

// Adds x to the entry (max(a, b), min(a, b)); an entry that falls to the
// tolerance goes, a missing one is appended only when |x| exceeds it.
void adjust(std::vector<RowList>& rows, int a, int b, double x) {
    if (a == b) return;
    RowList& row = rows[std::max(a, b)];
    const int column = std::min(a, b);
    // A linear scan, since entries appended below need not keep the columns ascending.
    const auto found = std::find_if(row.begin(), row.end(), [column](const auto& e) { return e.first == column; });
    if (found != row.end()) {
        found->second += x;
        if (std::abs(found->second) <= PRUNE_TOL) row.erase(found);
    } else if (std::abs(x) > PRUNE_TOL) {
        // A parent entry can be cancelled by mate terms: -1 plus two of 0.5 gives 0. Peeling those
        // two offspring appends -0.5 here, then brings it back to -1 before the row is read.
        row.emplace_back(column, x);
    }
}

double value_at(const RowList& row, int column) {
    for (const auto& e : row)
        if (e.first == column) return e.second;
    return 0.0;
}

}  // namespace

RecoveredAinvPedigree recover_pedigree_from_topological_ainv(const SpMat& inverse, Logger& log, double value_scale) {
    RecoveredAinvPedigree rec;
    const Eigen::Index n64 = inverse.rows();
    if (n64 <= 0 || inverse.cols() != n64) {
        rec.error = "Ainv must be square and non-empty";
        return rec;
    }
    const int n = static_cast<int>(n64);
    log << "👉 Recovering pedigree structure from Ainv topological order...\n"
        << "   Strategy: reverse-peel Henderson family contributions from the sparse inverse.\n";

    std::vector<double> D(static_cast<std::size_t>(n), 0.0);
    std::vector<int> below(static_cast<std::size_t>(n), 0);
    // Counts each row's entries first, so that filling the lists does not reallocate.
    for (int c = 0; c < n; ++c)
        for (SpMat::InnerIterator it(inverse, c); it; ++it)
            if (it.row() > c) ++below[it.row()];
    std::vector<RowList> rows(static_cast<std::size_t>(n));
    for (int r = 0; r < n; ++r) rows[r].reserve(below[r]);
    for (int c = 0; c < n; ++c) {
        for (SpMat::InnerIterator it(inverse, c); it; ++it) {
            const int r = static_cast<int>(it.row());
            const double v = it.value() * value_scale;
            if (r == c)
                D[c] = v;
            else if (r > c)
                rows[r].emplace_back(c, v);
        }
    }

    rec.sire.assign(static_cast<std::size_t>(n), -1);
    rec.dam.assign(static_cast<std::size_t>(n), -1);
    // At least 1000 in either case, so the modulus below never divides by zero.
    const int progress = n > 20019 ? n / 20 : 1000;
    const auto fail = [&rec](std::string text) {
        rec.error = std::move(text);
        return rec;
    };
    for (int i = n - 1; i >= 0; --i) {
        RowList& row = rows[i];
        prune(row);
        std::vector<int> parents;
        for (const auto& e : row)
            if (e.second < -PRUNE_TOL) parents.push_back(e.first);
        if (parents.empty()) {
            // Comparisons are written as !(x <= tol) so that a NaN fails them too.
            if (!(std::abs(D[i] - 1.0) <= DIAG_TOL))
                return fail("Founder pattern mismatch at index " + std::to_string(i) +
                            " (diag=" + detail::fixed_text(D[i], 6) + ")");
            D[i] -= 1.0;
        } else if (parents.size() == 1) {
            const int p = parents[0];
            const double w = value_at(row, p);
            if (!(std::abs(D[i] - 4.0 / 3.0) <= 4.0 / 3.0 * DIAG_TOL) || !(std::abs(w + 2.0 / 3.0) <= 2.0 / 3.0 * DIAG_TOL))
                return fail("Single-parent pattern mismatch at index " + std::to_string(i));
            rec.sire[i] = p;
            D[i] -= 4.0 / 3.0;
            adjust(rows, i, p, 2.0 / 3.0);
            D[p] -= 1.0 / 3.0;
        } else if (parents.size() == 2) {
            const int s = std::min(parents[0], parents[1]), d = std::max(parents[0], parents[1]);
            const double U = value_at(row, s), S = value_at(row, d);
            if (!(std::abs(D[i] - 2.0) <= 2.0 * DIAG_TOL) || !(std::abs(U + 1.0) <= DIAG_TOL) ||
                !(std::abs(S + 1.0) <= DIAG_TOL))
                return fail("Two-parent pattern mismatch at index " + std::to_string(i));
            rec.sire[i] = s;
            rec.dam[i] = d;
            D[i] -= 2.0;
            adjust(rows, i, s, 1.0);
            D[s] -= 0.5;
            adjust(rows, i, d, 1.0);
            D[d] -= 0.5;
            // With founders 0 and 1 and their offspring 2, the diagonals are 1.5, 1.5 and 2 and
            // entry (1, 0) is 0.5. Peeling row 2 leaves diagonals of 1 and no entry, so row 1 then
            // reads as a founder.
            adjust(rows, d, s, -0.5);  // the parents' mate term
        } else {
            return fail("Row " + std::to_string(i) + " has more than two candidate parents after reverse peeling");
        }
        prune(row);
        // Catches leftover positive or NaN entries, which are not counted as parents. It is also
        // tighter than the pattern checks: a diagonal of 2.0015 passes there but leaves 0.0015
        // here and fails.
        if (!row.empty() || !(std::abs(D[i]) <= DIAG_TOL))
            return fail("Reverse peel did not fully clear row " + std::to_string(i));
        if ((n - i) % progress == 0 || i == 0)
            log << "   Recovered pedigree rows: " << (n - i) << " / " << n << "\n";
    }
    rec.ok = true;
    log << "   ✓ Pedigree structure recovered from Ainv order\n";
    return rec;
}

}  // namespace quennix
