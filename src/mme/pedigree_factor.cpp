#include "mme/pedigree_factor.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <climits>
#include <deque>
#include <limits>

namespace quennix {

namespace {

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
    animal_.clear();
    first_.clear();
    second_.clear();
    l1_.clear();
    l2_.clear();
    d_.clear();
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
    animal_.reserve(static_cast<std::size_t>(n));
    while (!ready.empty()) {
        const std::int32_t a = ready.front();
        ready.pop_front();
        const auto ua = static_cast<std::size_t>(a);
        if (gone[ua] || degree[ua] > 2) continue;  // queued twice, or grown by a fill since
        Entry nb[2] = {{-1, 0.0}, {-1, 0.0}};
        int count = 0;
        for (const Entry& e : rows[ua])
            if (!gone[static_cast<std::size_t>(e.to)] && e.value != 0.0) {
                if (count == 2) return fail();  // the count of live entries went astray
                nb[count++] = e;
            }
        const double d = diag[ua];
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
            Entry& e12 = find_or_add(rows[u1], nb[1].to, added);
            Entry& e21 = find_or_add(rows[u2], nb[0].to, added);
            const bool was = e12.value != 0.0;
            double v = e12.value - nb[0].value * nb[1].value / d;
            if (std::abs(v) <= drop * std::sqrt(std::abs(diag[u1] * diag[u2]))) v = 0.0;
            e12.value = e21.value = v;
            const int change = static_cast<int>(v != 0.0) - static_cast<int>(was);
            degree[u1] += change;
            degree[u2] += change;
        }
        gone[ua] = 1;
        animal_.push_back(a);
        first_.push_back(nb[0].to);
        second_.push_back(nb[1].to);
        l1_.push_back(nb[0].value / d);
        l2_.push_back(nb[1].value / d);
        d_.push_back(d);
        for (int q = 0; q < count; ++q)
            if (degree[static_cast<std::size_t>(nb[q].to)] <= 2) ready.push_back(nb[q].to);
        rows[ua].clear();
        rows[ua].shrink_to_fit();
    }
    if (static_cast<std::int64_t>(animal_.size()) != n) return fail();
    std::vector<std::int32_t> step(static_cast<std::size_t>(n));
    for (std::size_t t = 0; t < animal_.size(); ++t) step[static_cast<std::size_t>(animal_[t])] = static_cast<std::int32_t>(t);
    for (std::size_t t = 0; t < animal_.size(); ++t) {
        if (first_[t] >= 0) first_[t] = step[static_cast<std::size_t>(first_[t])];
        if (second_[t] >= 0) second_[t] = step[static_cast<std::size_t>(second_[t])];
    }
    return true;
}

void PedigreeFactor::solve(const Eigen::MatrixXd& X, Eigen::MatrixXd& Y) const {
    const auto steps = static_cast<std::int64_t>(animal_.size());
    Y.resize(X.rows(), X.cols());
    if (X.rows() != steps) {
        Y.setConstant(std::numeric_limits<double>::quiet_NaN());
        return;
    }
#pragma omp parallel for schedule(dynamic, 1) if (X.cols() > 1 && steps >= 20000 && !omp_in_parallel())
    for (Eigen::Index c = 0; c < X.cols(); ++c) {
        thread_local std::vector<double> w;
        w.resize(static_cast<std::size_t>(steps));
        for (std::int64_t t = 0; t < steps; ++t) w[static_cast<std::size_t>(t)] = X(animal_[static_cast<std::size_t>(t)], c);
        for (std::int64_t t = 0; t < steps; ++t) {
            const auto u = static_cast<std::size_t>(t);
            const double v = w[u];
            if (first_[u] >= 0) w[static_cast<std::size_t>(first_[u])] -= l1_[u] * v;
            if (second_[u] >= 0) w[static_cast<std::size_t>(second_[u])] -= l2_[u] * v;
        }
        for (std::int64_t t = 0; t < steps; ++t) w[static_cast<std::size_t>(t)] /= d_[static_cast<std::size_t>(t)];
        for (std::int64_t t = steps; t-- > 0;) {
            const auto u = static_cast<std::size_t>(t);
            double v = w[u];
            if (first_[u] >= 0) v -= l1_[u] * w[static_cast<std::size_t>(first_[u])];
            if (second_[u] >= 0) v -= l2_[u] * w[static_cast<std::size_t>(second_[u])];
            w[u] = v;
        }
        for (std::int64_t t = 0; t < steps; ++t) Y(animal_[static_cast<std::size_t>(t)], c) = w[static_cast<std::size_t>(t)];
    }
}

double PedigreeFactor::log_det() const {
    double s = 0.0;
    for (const double d : d_) s += std::log(d);
    return s;
}

}  // namespace quennix
