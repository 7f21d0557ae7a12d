#include "numerics/selected_inverse.h"

#include <cblas.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "numerics/parallel_threshold.h"
#include "numerics/single_threaded_blas.h"

extern "C" {
void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info);
}

namespace quennix {

namespace {

// Rows of Z_II per BLAS call when one supernode's products are shared among
// threads; fixed so that the sums do not depend on the thread count.
constexpr std::int64_t PANEL_ROWS = 128;
// A level of the elimination tree with fewer supernodes is swept on one thread:
// such levels are the small ones near the leaves of a small factor.
constexpr std::int64_t MIN_PARALLEL_SUPERNODES = 64;

// Rows below a supernode from which it is done by the whole team rather than
// beside others: each thread's dense Z_II then stays at most 8 MiB, so the
// peak memory does not grow with the thread count (the wide supernodes near
// the root hold thousands of rows).
constexpr std::int64_t SHARED_SUPERNODE_ROWS = 1024;

struct TakahashiWork {
    std::vector<double> zii;  // Z_II, both triangles, m x m
    std::vector<double> w;    // Z_IJ, m x k
};

struct TakahashiSweep {
    const std::vector<int>& super;
    const std::vector<int>& pi;
    const std::vector<int>& rows;
    const std::vector<int>& col_super;
    const std::vector<std::int64_t>& px;
    double* z;
    std::int64_t panel_bytes;

    // Column j of Z on L's pattern: its rows from its own diagonal down.
    struct Column {
        const int* rows;
        const double* values;
        std::int64_t first, end;
        // The entry at row g, walking on from *pos (rows asked for in
        // ascending order); NaN off the pattern.
        double value_at(int g, std::int64_t& pos) const {
            while (pos < end && rows[pos] < g) ++pos;
            return pos < end && rows[pos] == g ? values[pos] : std::numeric_limits<double>::quiet_NaN();
        }
    };
    Column column(int j) const {
        const int t = col_super[j];
        const std::int64_t c = j - super[t];
        const std::int64_t nt = pi[t + 1] - pi[t];
        return Column{rows.data() + pi[t], z + px[t] + c * nt, c, nt};
    }

    // Replaces supernode s's block of L by the same block of C^-1; every
    // supernode that s's rows reach is done already. `threads` share its work.
    void supernode(std::int64_t s, TakahashiWork& work, int threads) const {
        const std::int64_t k = super[s + 1] - super[s];
        const std::int64_t nrows = pi[s + 1] - pi[s];
        const std::int64_t m = nrows - k;
        double* B = z + px[s];
        const int* R = rows.data() + pi[s];
        const int ld = static_cast<int>(nrows);
        const double nan = std::numeric_limits<double>::quiet_NaN();
        if (m > 0) {
            // Y = L_IJ L_JJ^-1, in place of L_IJ.
            cblas_dtrsm(CblasColMajor, CblasRight, CblasLower, CblasNoTrans, CblasNonUnit, static_cast<int>(m),
                        static_cast<int>(k), 1.0, B, ld, B + k, ld);
            // Z_IJ = -Z_II Y, Z_II gathered densely a panel of its columns at a
            // time (all of it when it fits the panel's bytes): the rows below a
            // supernode of a wide separator reach tens of thousands, whose whole
            // Z_II would take gigabytes. The panel's width depends on m alone, so
            // the sums do not depend on the thread count.
            work.w.assign(static_cast<std::size_t>(m * k), 0.0);
            double* w = work.w.data();
            const std::int64_t width = std::clamp<std::int64_t>(panel_bytes / (8 * m), 1, m);
            for (std::int64_t b0 = 0; b0 < m; b0 += width) {
                const std::int64_t P = std::min(width, m - b0), b1 = b0 + P;
                work.zii.assign(static_cast<std::size_t>(m * P), 0.0);
                double* zii = work.zii.data();
                // Rows a >= b of column b from the supernode that owns it (the
                // pattern of L is closed, so they are among its rows), mirrored
                // into the panel's columns above the diagonal.
#pragma omp parallel for num_threads(threads) if (threads > 1 && m * P >= PARALLEL_MIN_ITEMS) schedule(dynamic, 16)
                for (std::int64_t b = b0; b < b1; ++b) {
                    const Column col = column(R[k + b]);
                    std::int64_t pos = col.first;
                    for (std::int64_t a = b; a < m; ++a) {
                        const double v = col.value_at(R[k + a], pos);
                        zii[a + (b - b0) * m] = v;
                        if (a < b1) zii[b + (a - b0) * m] = v;
                    }
                }
                // Rows above the panel: row a of the panel is column R[k + a]'s
                // entries at the panel's rows, which follow one another down it.
#pragma omp parallel for num_threads(threads) if (threads > 1 && b0 * P >= PARALLEL_MIN_ITEMS) schedule(dynamic, 16)
                for (std::int64_t a = 0; a < b0; ++a) {
                    const Column col = column(R[k + a]);
                    std::int64_t pos = std::lower_bound(col.rows + col.first, col.rows + col.end, R[k + b0]) - col.rows;
                    for (std::int64_t b = b0; b < b1; ++b) zii[a + (b - b0) * m] = col.value_at(R[k + b], pos);
                }
                // By panels of rows.
                const std::int64_t panels = (m + PANEL_ROWS - 1) / PANEL_ROWS;
#pragma omp parallel for num_threads(threads) if (threads > 1 && panels > 1) schedule(dynamic, 1)
                for (std::int64_t p = 0; p < panels; ++p) {
                    const std::int64_t r0 = p * PANEL_ROWS, r1 = std::min(m, r0 + PANEL_ROWS);
                    cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(r1 - r0),
                                static_cast<int>(k), static_cast<int>(P), -1.0, zii + r0, static_cast<int>(m),
                                B + k + b0, ld, 1.0, w + r0, static_cast<int>(m));
                }
            }
        }
        // (L_JJ L_JJ')^-1 in place of L_JJ, its upper half mirrored.
        const int kk = static_cast<int>(k);
        int info = 0;
        dpotri_("L", &kk, B, &ld, &info);
        for (std::int64_t c = 0; c < k; ++c)
            for (std::int64_t r = 0; r < k; ++r)
                if (info != 0)
                    B[r + c * nrows] = nan;
                else if (r < c)
                    B[r + c * nrows] = B[c + r * nrows];
        if (m > 0) {
            // Z_JJ -= Z_IJ' Y, by panels of columns; then Z_IJ replaces Y.
            const double* w = work.w.data();
            const std::int64_t panels = (k + PANEL_ROWS - 1) / PANEL_ROWS;
#pragma omp parallel for num_threads(threads) if (threads > 1 && panels > 1) schedule(dynamic, 1)
            for (std::int64_t p = 0; p < panels; ++p) {
                const std::int64_t c0 = p * PANEL_ROWS, c1 = std::min(k, c0 + PANEL_ROWS);
                cblas_dgemm(CblasColMajor, CblasTrans, CblasNoTrans, kk, static_cast<int>(c1 - c0), static_cast<int>(m),
                            -1.0, w, static_cast<int>(m), B + k + c0 * nrows, ld, 1.0, B + c0 * nrows, ld);
            }
            for (std::int64_t c = 0; c < k; ++c) std::copy(w + c * m, w + (c + 1) * m, B + k + c * nrows);
        }
    }
};

}  // namespace

SelectedInverse SelectedInverse::compute(const SupernodalFactorView& L, int threads, std::int64_t panel_bytes) {
    SelectedInverse out;
    out.z_.assign(L.values, L.values + L.nvalues);
    out.values_ = out.z_.data();
    out.run(L, threads, panel_bytes);
    return out;
}

SelectedInverse SelectedInverse::compute_in_place(const SupernodalFactorView& L, double* values, int threads,
                                                  std::int64_t panel_bytes) {
    SelectedInverse out;
    out.values_ = values;
    out.run(L, threads, panel_bytes);
    return out;
}

SelectedInverse::SelectedInverse(const SelectedInverse& other)
    : n_(other.n_), non_finite_(other.non_finite_), super_(other.super_), pi_(other.pi_), rows_(other.rows_),
      perm_(other.perm_), inverse_perm_(other.inverse_perm_), col_super_(other.col_super_), px_(other.px_),
      z_(other.values_, other.values_ + (other.values_ && !other.px_.empty() ? other.px_.back() : 0)),
      values_(z_.data()) {}

SelectedInverse& SelectedInverse::operator=(const SelectedInverse& other) {
    if (this != &other) *this = SelectedInverse(other);
    return *this;
}

void SelectedInverse::run(const SupernodalFactorView& L, int threads, std::int64_t panel_bytes) {
    threads = std::max(threads, 1);
    SelectedInverse& out = *this;
    const std::int64_t n = L.n, ns = L.nsuper;
    out.n_ = n;
    out.super_.assign(L.super, L.super + ns + 1);
    out.pi_.assign(L.pi, L.pi + ns + 1);
    out.rows_.assign(L.rows, L.rows + L.pi[ns]);
    out.px_.assign(L.px, L.px + ns + 1);
    out.perm_.assign(L.perm, L.perm + n);
    out.inverse_perm_.assign(static_cast<std::size_t>(n), 0);
    for (std::int64_t k = 0; k < n; ++k) out.inverse_perm_[static_cast<std::size_t>(out.perm_[k])] = static_cast<int>(k);
    out.col_super_.assign(static_cast<std::size_t>(n), 0);
    for (std::int64_t s = 0; s < ns; ++s)
        std::fill(out.col_super_.begin() + out.super_[s], out.col_super_.begin() + out.super_[s + 1], static_cast<int>(s));

    // A supernode needs only its ancestors, so the supernodes at one depth of
    // the supernodal tree are independent: levels from the root down, a level's
    // supernodes spread over the threads, or one supernode's products when the
    // level is narrower than the team.
    std::vector<int> depth(static_cast<std::size_t>(ns), 0);
    int max_depth = 0;
    for (std::int64_t s = ns - 1; s >= 0; --s) {
        const std::int64_t k = out.super_[s + 1] - out.super_[s];
        const std::int64_t nrows = out.pi_[s + 1] - out.pi_[s];
        if (nrows > k) depth[s] = depth[out.col_super_[out.rows_[out.pi_[s] + k]]] + 1;
        max_depth = std::max(max_depth, depth[s]);
    }
    std::vector<std::vector<std::int64_t>> levels(static_cast<std::size_t>(max_depth) + 1);
    for (std::int64_t s = ns - 1; s >= 0; --s) levels[depth[s]].push_back(s);

    const TakahashiSweep sweep{out.super_, out.pi_, out.rows_, out.col_super_, out.px_, out.values_,
                               std::max<std::int64_t>(panel_bytes, 8)};
    std::vector<TakahashiWork> work(static_cast<std::size_t>(threads));
    const SingleThreadedBlas same_sums_for_any_thread_count;
    std::vector<std::int64_t> beside;
    for (const auto& level : levels) {
        beside.clear();
        for (std::int64_t s : level) {
            const std::int64_t below = (out.pi_[s + 1] - out.pi_[s]) - (out.super_[s + 1] - out.super_[s]);
            if (threads > 1 && below <= SHARED_SUPERNODE_ROWS)
                beside.push_back(s);
            else
                sweep.supernode(s, work[0], threads);
        }
        const std::int64_t count = static_cast<std::int64_t>(beside.size());
        if (count >= std::max<std::int64_t>(threads, MIN_PARALLEL_SUPERNODES)) {
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
            for (std::int64_t i = 0; i < count; ++i)
                sweep.supernode(beside[i], work[static_cast<std::size_t>(omp_get_thread_num())], 1);
        } else {
            for (std::int64_t s : beside) sweep.supernode(s, work[0], threads);
        }
    }

    for (std::int64_t s = 0; s < ns; ++s) {
        const std::int64_t nrows = out.pi_[s + 1] - out.pi_[s];
        for (std::int64_t c = 0; c < out.super_[s + 1] - out.super_[s]; ++c)
            for (std::int64_t r = c; r < nrows; ++r)
                if (!std::isfinite(out.values_[out.px_[s] + c * nrows + r])) ++out.non_finite_;
    }
}

std::int64_t SelectedInverse::locate(std::int64_t r, std::int64_t c) const {
    const int t = col_super_[c];
    const std::int64_t cc = c - super_[t];
    const std::int64_t nt = pi_[t + 1] - pi_[t];
    const int* Rt = rows_.data() + pi_[t];
    const int* hit = std::lower_bound(Rt + cc, Rt + nt, static_cast<int>(r));
    if (hit == Rt + nt || *hit != r) return -1;
    return px_[t] + cc * nt + (hit - Rt);
}

Eigen::VectorXd SelectedInverse::diagonal() const {
    Eigen::VectorXd d(n_);
    for (std::int64_t i = 0; i < n_; ++i) {
        const std::int64_t p = inverse_perm_[i];
        d(i) = values_[locate(p, p)];
    }
    return d;
}

bool SelectedInverse::entry(std::int64_t i, std::int64_t j, double* value) const {
    if (i < 0 || j < 0 || i >= n_ || j >= n_) return false;
    const std::int64_t pi = inverse_perm_[i], pj = inverse_perm_[j];
    const std::int64_t at = locate(std::max(pi, pj), std::min(pi, pj));
    if (at < 0) return false;
    *value = values_[at];
    return true;
}

double SelectedInverse::weighted_sum(const Matrix& M) const {
    if (M.rows() != n_ || M.cols() != n_) return std::numeric_limits<double>::quiet_NaN();
    double sum = 0.0;
    for (Eigen::Index j = 0; j < M.outerSize(); ++j)
        for (Matrix::InnerIterator it(M, j); it; ++it) {
            double v = 0.0;
            if (!entry(it.row(), j, &v)) return std::numeric_limits<double>::quiet_NaN();
            sum += it.value() * v;
        }
    return sum;
}

SelectedInverse::Matrix SelectedInverse::on_pattern() const {
    std::vector<Eigen::Triplet<double, int>> entries;
    const std::int64_t ns = supernodes();
    for (std::int64_t s = 0; s < ns; ++s) {
        const std::int64_t nrows = pi_[s + 1] - pi_[s];
        const int* R = rows_.data() + pi_[s];
        for (std::int64_t c = 0; c < super_[s + 1] - super_[s]; ++c)
            for (std::int64_t r = c; r < nrows; ++r) {
                const double v = values_[px_[s] + c * nrows + r];
                const int i = perm_[R[r]], j = perm_[super_[s] + c];
                entries.emplace_back(i, j, v);
                if (i != j) entries.emplace_back(j, i, v);
            }
    }
    Matrix out(n_, n_);
    out.setFromTriplets(entries.begin(), entries.end());
    return out;
}

std::int64_t SelectedInverse::widest_supernode() const {
    std::int64_t widest = 0;
    for (std::size_t s = 0; s + 1 < super_.size(); ++s) widest = std::max<std::int64_t>(widest, super_[s + 1] - super_[s]);
    return widest;
}

}  // namespace quennix
