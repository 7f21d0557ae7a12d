/*
 * Recovers a sparse L D L' factor from an inverse relationship matrix and uses it to multiply by A
 * without forming A. recover peels the matrix animal by animal, then order_by_generation renumbers
 * the steps into positions and builds the level lists; the solves and log_det only read that
 * result, so recover must have returned true first. Three numberings occur: matrix index,
 * elimination step and position. A parent in the factor is a neighbour still left when an animal
 * is eliminated, which need not be its parent in the pedigree; the factor is valid for any such
 * order.
 */
#include "mme/pedigree_factor.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <climits>
#include <deque>
#include <limits>
#include <numeric>

namespace quennix {

namespace {

// One off-diagonal entry of a working row, `to` being a matrix index. An entry that cancels stays
// in its row with value 0 and counts as absent.
struct Entry {
    std::int32_t to;
    double value;
};

// A row's entry towards `to` (rows sorted by it), added as zero when absent.
Entry& find_or_add(std::vector<Entry>& row, std::int32_t to, bool& added) {
    const auto it = std::lower_bound(row.begin(), row.end(), to, [](const Entry& e, std::int32_t t) { return e.to < t; });
    added = it == row.end() || it->to != to;
    if (!added) return *it;
    return *row.insert(it, Entry{to, 0.0});
}

}  // namespace

bool PedigreeFactor::recover(const SpMat& Ainv, double drop) {
    *this = PedigreeFactor();
    const std::int64_t n = Ainv.rows();
    if (Ainv.cols() != n || n <= 0 || n > INT32_MAX) return false;
    std::vector<std::vector<Entry>> rows(static_cast<std::size_t>(n));
    std::vector<double> diag(static_cast<std::size_t>(n), 0.0);
    for (std::int64_t j = 0; j < n; ++j)
        for (SpMat::InnerIterator it(Ainv, j); it; ++it) {
            if (!std::isfinite(it.value())) return false;
            if (it.row() == j)
                diag[static_cast<std::size_t>(j)] += it.value();
            else if (it.value() != 0.0)
                rows[static_cast<std::size_t>(j)].push_back(Entry{static_cast<std::int32_t>(it.row()), it.value()});
        }
    // degree[a] is the number of a's non-zero entries towards animals not yet eliminated; every
    // change to a row below must keep it exact, because it alone decides who is queued.
    std::vector<std::int32_t> degree(static_cast<std::size_t>(n));
    std::vector<char> gone(static_cast<std::size_t>(n), 0);
    std::deque<std::int32_t> ready;
    for (std::int64_t a = 0; a < n; ++a) {
        degree[static_cast<std::size_t>(a)] = static_cast<std::int32_t>(rows[static_cast<std::size_t>(a)].size());
        if (degree[static_cast<std::size_t>(a)] <= 2) ready.push_back(static_cast<std::int32_t>(a));
    }
    const auto fail = [this] {
        *this = PedigreeFactor();
        return false;
    };
    // By elimination step: the animal, its at most two neighbours then, their
    // entries of L and the pivot.
    std::vector<std::int32_t> animal, first, second;
    std::vector<double> l1, l2, d_step;
    animal.reserve(static_cast<std::size_t>(n));
    // Example: an offspring at index 0 with parents 1 and 2 has diagonal 2 and entries -1 to both;
    // the parents have diagonals 1.5 and the entry 0.5 between them. Eliminating 0 gives d = 2 and
    // l = -0.5 twice, the parents' diagonals become 1.5 - 1/2 = 1 and their entry 0.5 - 1/2 = 0,
    // so both parents drop from degree 2 to 0.
    while (!ready.empty()) {
        const std::int32_t a = ready.front();
        ready.pop_front();
        const auto ua = static_cast<std::size_t>(a);
        if (gone[ua] || degree[ua] > 2) continue;  // queued twice, or grown by a fill since
        Entry nb[2] = {{-1, 0.0}, {-1, 0.0}};
        int count = 0;
        // Eliminated neighbours are not removed from the rows that name them; they are skipped
        // here.
        for (const Entry& e : rows[ua])
            if (!gone[static_cast<std::size_t>(e.to)] && e.value != 0.0) {
                if (count == 2) return fail();  // the count of live entries went astray
                nb[count++] = e;
            }
        const double d = diag[ua];
        // Written as a negation so that NaN fails as well; it must precede the divisions by d.
        if (!(d > 0.0) || !std::isfinite(d)) return fail();
        for (int q = 0; q < count; ++q) {
            const auto uj = static_cast<std::size_t>(nb[q].to);
            diag[uj] -= nb[q].value * nb[q].value / d;
            --degree[uj];
        }
        if (count == 2) {
            // The neighbours' entry: a mate's, which the last common offspring cancels.
            const auto u1 = static_cast<std::size_t>(nb[0].to), u2 = static_cast<std::size_t>(nb[1].to);
            bool added = false;
            // The two entries lie in different rows, so the second insertion cannot invalidate the
            // first reference. Both triangles are updated because either animal's row may be read
            // when it is eliminated.
            Entry& e12 = find_or_add(rows[u1], nb[1].to, added);
            Entry& e21 = find_or_add(rows[u2], nb[0].to, added);
            const bool was = e12.value != 0.0;
            double v = e12.value - nb[0].value * nb[1].value / d;
            // The threshold is relative to the diagonals already reduced above. Without it a
            // rounding remainder would count as a neighbour and could keep a row above two for
            // good.
            if (std::abs(v) <= drop * std::sqrt(std::abs(diag[u1] * diag[u2]))) v = 0.0;
            e12.value = e21.value = v;
            // An entry that cancels gives -1, a fill +1, on top of the decrement for the
            // eliminated animal.
            const int change = static_cast<int>(v != 0.0) - static_cast<int>(was);
            degree[u1] += change;
            degree[u2] += change;
        }
        gone[ua] = 1;
        animal.push_back(a);
        first.push_back(nb[0].to);
        second.push_back(nb[1].to);
        l1.push_back(nb[0].value / d);
        l2.push_back(nb[1].value / d);
        d_step.push_back(d);
        // Only these neighbours' degrees changed, so this test catches every row that has come
        // down to two.
        for (int q = 0; q < count; ++q)
            if (degree[static_cast<std::size_t>(nb[q].to)] <= 2) ready.push_back(nb[q].to);
        rows[ua].clear();
        rows[ua].shrink_to_fit();
    }
    // The queue ran dry with animals left, each with more than two live neighbours.
    if (static_cast<std::int64_t>(animal.size()) != n) return fail();
    order_by_generation(animal, first, second, l1, l2, d_step);
    return true;
}

// Turns the elimination steps into positions with parents before offspring, and groups them into
// levels whose rows can be computed independently. first and second come in as matrix indices and
// are overwritten with steps.
void PedigreeFactor::order_by_generation(const std::vector<std::int32_t>& animal, std::vector<std::int32_t>& first,
                                         std::vector<std::int32_t>& second, const std::vector<double>& l1,
                                         const std::vector<double>& l2, const std::vector<double>& d) {
    const auto n = static_cast<std::int64_t>(animal.size());
    std::vector<std::int32_t> step(static_cast<std::size_t>(n));
    for (std::int64_t t = 0; t < n; ++t) step[static_cast<std::size_t>(animal[static_cast<std::size_t>(t)])] = static_cast<std::int32_t>(t);
    for (std::int64_t t = 0; t < n; ++t) {
        auto& f = first[static_cast<std::size_t>(t)];
        auto& s = second[static_cast<std::size_t>(t)];
        if (f >= 0) f = step[static_cast<std::size_t>(f)];
        if (s >= 0) s = step[static_cast<std::size_t>(s)];
    }
    // Generation: 0 for an animal without parents, else one beyond its later
    // parent's; height: 0 without offspring, else one beyond its highest
    // offspring's. Parents are eliminated after their offspring.
    std::vector<std::int32_t> generation(static_cast<std::size_t>(n), 0), height(static_cast<std::size_t>(n), 0);
    // Backwards, because a neighbour is always eliminated at a later step: its generation is final
    // when t reads it. The height loop runs forwards for the same reason.
    for (std::int64_t t = n; t-- > 0;) {
        const auto u = static_cast<std::size_t>(t);
        for (const std::int32_t q : {first[u], second[u]})
            if (q >= 0) generation[u] = std::max(generation[u], generation[static_cast<std::size_t>(q)] + 1);
    }
    for (std::int64_t t = 0; t < n; ++t) {
        const auto u = static_cast<std::size_t>(t);
        for (const std::int32_t q : {first[u], second[u]})
            if (q >= 0) height[static_cast<std::size_t>(q)] = std::max(height[static_cast<std::size_t>(q)], height[u] + 1);
    }
    std::vector<std::int32_t> by(static_cast<std::size_t>(n));
    std::iota(by.begin(), by.end(), 0);
    // Within a generation the matrix's order, which a pedigree file's order of
    // birth gives some locality.
    std::sort(by.begin(), by.end(), [&](std::int32_t x, std::int32_t y) {
        const auto ux = static_cast<std::size_t>(x), uy = static_cast<std::size_t>(y);
        return generation[ux] != generation[uy] ? generation[ux] < generation[uy] : animal[ux] < animal[uy];
    });
    std::vector<std::int32_t> position(static_cast<std::size_t>(n));
    for (std::int64_t q = 0; q < n; ++q) position[static_cast<std::size_t>(by[static_cast<std::size_t>(q)])] = static_cast<std::int32_t>(q);
    animal_at_.resize(static_cast<std::size_t>(n));
    position_of_.resize(static_cast<std::size_t>(n));
    parent1_.resize(static_cast<std::size_t>(n));
    parent2_.resize(static_cast<std::size_t>(n));
    l1_.resize(static_cast<std::size_t>(n));
    l2_.resize(static_cast<std::size_t>(n));
    d_.resize(static_cast<std::size_t>(n));
    // No generation is skipped, as an animal of generation g > 0 has a parent in g - 1.
    // Generations 0, 0, 1, 2 by position give the starts 0, 2, 3, 4.
    generation_start_.assign(1, 0);
    for (std::int64_t q = 0; q < n; ++q) {
        const auto u = static_cast<std::size_t>(q);
        const auto t = static_cast<std::size_t>(by[u]);
        animal_at_[u] = animal[t];
        position_of_[static_cast<std::size_t>(animal[t])] = static_cast<std::int32_t>(q);
        parent1_[u] = first[t] >= 0 ? position[static_cast<std::size_t>(first[t])] : -1;
        parent2_[u] = second[t] >= 0 ? position[static_cast<std::size_t>(second[t])] : -1;
        l1_[u] = l1[t];
        l2_[u] = l2[t];
        d_[u] = d[t];
        while (static_cast<std::int64_t>(generation_start_.size()) <= generation[t]) generation_start_.push_back(q);
    }
    generation_start_.push_back(n);
    // The parents by height, each with its offspring in position order.
    parents_.clear();
    for (std::int64_t q = 0; q < n; ++q)
        if (height[static_cast<std::size_t>(by[static_cast<std::size_t>(q)])] > 0) parents_.push_back(static_cast<std::int32_t>(q));
    std::stable_sort(parents_.begin(), parents_.end(), [&](std::int32_t x, std::int32_t y) {
        return height[static_cast<std::size_t>(by[static_cast<std::size_t>(x)])] <
               height[static_cast<std::size_t>(by[static_cast<std::size_t>(y)])];
    });
    // Heights here begin at 1, so height h occupies slot h - 1: heights 1, 1, 2 give 0, 2, 3.
    height_start_.assign(1, 0);
    // entry maps a position to its index in parents_; every r looked up below has offspring, so it
    // is never -1 there.
    std::vector<std::int64_t> entry(static_cast<std::size_t>(n), -1);
    for (std::size_t e = 0; e < parents_.size(); ++e) {
        const auto h = height[static_cast<std::size_t>(by[static_cast<std::size_t>(parents_[e])])];
        while (static_cast<std::int64_t>(height_start_.size()) <= h - 1) height_start_.push_back(static_cast<std::int64_t>(e));
        entry[static_cast<std::size_t>(parents_[e])] = static_cast<std::int64_t>(e);
    }
    height_start_.push_back(static_cast<std::int64_t>(parents_.size()));
    // Counts go one place further on, so that the running sum leaves offspring_start_[e] at the
    // start of parent e's list and the total at the end.
    offspring_start_.assign(parents_.size() + 1, 0);
    for (std::int64_t q = 0; q < n; ++q)
        for (const std::int32_t r : {parent1_[static_cast<std::size_t>(q)], parent2_[static_cast<std::size_t>(q)]})
            if (r >= 0) ++offspring_start_[static_cast<std::size_t>(entry[static_cast<std::size_t>(r)]) + 1];
    for (std::size_t e = 0; e < parents_.size(); ++e) offspring_start_[e + 1] += offspring_start_[e];
    offspring_.resize(static_cast<std::size_t>(offspring_start_.back()));
    offspring_l_.resize(offspring_.size());
    // Write cursors, copied so that the starts survive. Taking q in ascending order fixes each
    // list's order, and with it the order of summation in solve_rows.
    std::vector<std::int64_t> fill(offspring_start_.begin(), offspring_start_.end() - 1);
    for (std::int64_t q = 0; q < n; ++q) {
        const auto u = static_cast<std::size_t>(q);
        for (int side = 0; side < 2; ++side) {
            const std::int32_t r = side == 0 ? parent1_[u] : parent2_[u];
            if (r < 0) continue;
            const auto at = static_cast<std::size_t>(fill[static_cast<std::size_t>(entry[static_cast<std::size_t>(r)])]++);
            offspring_[at] = static_cast<std::int32_t>(q);
            offspring_l_[at] = side == 0 ? l1_[u] : l2_[u];
        }
    }
}

// Applies A = L^-T D^-1 L^-1 in place with two sweeps. For an offspring with d = 2 and l = -0.5 to
// both parents (pivots 1), a unit in its row first adds 0.5 to each parent's; the second sweep
// then leaves the parents at 0.5 and gives the offspring 1/2 + 0.25 + 0.25 = 1, its column of A.
template <typename Scalar>
void PedigreeFactor::solve_rows(Scalar* Y, std::int64_t width, bool parallel) const {
    const bool threads = parallel && !omp_in_parallel();
    // Each row is summed in double whatever it is stored in.
    thread_local std::vector<double> sum;
    // L^-1: each parent takes its offspring's finished rows, youngest lines first.
    for (std::size_t h = 0; h + 1 < height_start_.size(); ++h) {
        // A parent of this height reads only rows of offspring with lower heights, finished in
        // earlier passes, and writes only its own, so the loop needs no locking.
        const std::int64_t e0 = height_start_[h], e1 = height_start_[h + 1];
#pragma omp parallel for schedule(dynamic, 64) if (threads && e1 - e0 >= 1024)
        for (std::int64_t e = e0; e < e1; ++e) {
            // Inside the loop because each thread has its own buffer, which may still have another
            // width.
            sum.resize(static_cast<std::size_t>(width));
            double* __restrict acc = sum.data();
            Scalar* __restrict y = Y + static_cast<std::int64_t>(parents_[static_cast<std::size_t>(e)]) * width;
            for (std::int64_t c = 0; c < width; ++c) acc[c] = static_cast<double>(y[c]);
            const std::int64_t o_end = offspring_start_[static_cast<std::size_t>(e1)];
            for (std::int64_t o = offspring_start_[static_cast<std::size_t>(e)];
                 o < offspring_start_[static_cast<std::size_t>(e) + 1]; ++o) {
                if (o + PEDIGREE_PREFETCH_AHEAD < o_end)
                    prefetch_row(Y + static_cast<std::int64_t>(offspring_[static_cast<std::size_t>(o + PEDIGREE_PREFETCH_AHEAD)]) * width,
                                 width);
                const double l = offspring_l_[static_cast<std::size_t>(o)];
                const Scalar* __restrict x = Y + static_cast<std::int64_t>(offspring_[static_cast<std::size_t>(o)]) * width;
                for (std::int64_t c = 0; c < width; ++c) acc[c] -= l * static_cast<double>(x[c]);
            }
            for (std::int64_t c = 0; c < width; ++c) y[c] = static_cast<Scalar>(acc[c]);
        }
    }
    // D^-1, then L^-T: each animal takes its parents' finished rows, founders first.
    for (std::size_t g = 0; g + 1 < generation_start_.size(); ++g) {
        // Parents lie in earlier generations, so their rows are final and no row of this
        // generation is read by another.
        const std::int64_t q0 = generation_start_[g], q1 = generation_start_[g + 1];
#pragma omp parallel for schedule(dynamic, 256) if (threads && q1 - q0 >= 1024)
        for (std::int64_t q = q0; q < q1; ++q) {
            if (q + PEDIGREE_PREFETCH_AHEAD < q1)
                for (const std::int32_t r : {parent1_[static_cast<std::size_t>(q + PEDIGREE_PREFETCH_AHEAD)],
                                             parent2_[static_cast<std::size_t>(q + PEDIGREE_PREFETCH_AHEAD)]})
                    if (r >= 0) prefetch_row(Y + static_cast<std::int64_t>(r) * width, width);
            const auto u = static_cast<std::size_t>(q);
            Scalar* __restrict y = Y + q * width;
            const double s = 1.0 / d_[u];
            const std::int32_t a = parent1_[u], b = parent2_[u];
            const Scalar* __restrict ya = a >= 0 ? Y + static_cast<std::int64_t>(a) * width : nullptr;
            const Scalar* __restrict yb = b >= 0 ? Y + static_cast<std::int64_t>(b) * width : nullptr;
            const double la = l1_[u], lb = l2_[u];
            if (ya != nullptr && yb != nullptr)
                for (std::int64_t c = 0; c < width; ++c)
                    y[c] = static_cast<Scalar>(static_cast<double>(y[c]) * s - la * static_cast<double>(ya[c]) -
                                               lb * static_cast<double>(yb[c]));
            else if (ya != nullptr || yb != nullptr) {
                const Scalar* __restrict yp = ya != nullptr ? ya : yb;
                const double lp = ya != nullptr ? la : lb;
                for (std::int64_t c = 0; c < width; ++c)
                    y[c] = static_cast<Scalar>(static_cast<double>(y[c]) * s - lp * static_cast<double>(yp[c]));
            } else {
                for (std::int64_t c = 0; c < width; ++c) y[c] = static_cast<Scalar>(static_cast<double>(y[c]) * s);
            }
        }
    }
}

template void PedigreeFactor::solve_rows<float>(float*, std::int64_t, bool) const;
template void PedigreeFactor::solve_rows<double>(double*, std::int64_t, bool) const;

// Gathers the rows of X by position into a row-major buffer, solves there, and scatters them back
// to the matrix's order. Threads are used from 20000 animals.
void PedigreeFactor::solve(const Eigen::MatrixXd& X, Eigen::MatrixXd& Y) const {
    const std::int64_t n = size();
    Y.resize(X.rows(), X.cols());
    if (X.rows() != n) {
        Y.setConstant(std::numeric_limits<double>::quiet_NaN());
        return;
    }
    const std::int64_t k = X.cols();
    std::vector<double> rows(static_cast<std::size_t>(n * k));
    for (std::int64_t q = 0; q < n; ++q)
        for (std::int64_t c = 0; c < k; ++c)
            rows[static_cast<std::size_t>(q * k + c)] = X(animal_at_[static_cast<std::size_t>(q)], c);
    solve_rows(rows.data(), k, n >= 20000);
    for (std::int64_t q = 0; q < n; ++q)
        for (std::int64_t c = 0; c < k; ++c)
            Y(animal_at_[static_cast<std::size_t>(q)], c) = rows[static_cast<std::size_t>(q * k + c)];
}

// L has a unit diagonal, so the determinant is the product of the pivots: 2, 1, 1 gives log 2. It
// belongs to the inverse; log |A| is its negative.
double PedigreeFactor::log_det() const {
    double s = 0.0;
    for (const double d : d_) s += std::log(d);
    return s;
}

}  // namespace quennix
