#include "mme/unit_column_estimates.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quennix {

namespace {

// Rows per piece: the pieces share out the threads whatever the block.
constexpr Eigen::Index ESTIMATE_PIECE_ROWS = 1024;
// Products (rows of C times entries of a block) from which the pieces are
// shared out over the threads.
constexpr double ESTIMATE_PARALLEL_ENTRIES = 200000.0;

#if defined(__x86_64__)
// out[i * 8 + c] = sum of K(r, i) Rt[r * 8 + c] over the piece's rows r, for
// the m kept solutions i (K row by row, `stride` floats per row) and 8
// residual columns held row by row in Rt: four solutions at a time, their 32
// sums in eight registers while the rows go by (the compiler's own
// vectorisation of this loop shuffles more than it multiplies).
__attribute__((target("avx2,fma"))) void kept_times_residuals_8(const float* K, Eigen::Index stride,
                                                                Eigen::Index m, const double* Rt, Eigen::Index len,
                                                                double* out) {
    std::fill(out, out + m * 8, 0.0);
    // Tiles of rows, widened to double in one pass along them (they lie end
    // to end), then met by every group of four solutions from the cache.
    constexpr Eigen::Index TILE = 32;
    thread_local std::vector<double> wide;
    wide.resize(static_cast<std::size_t>(TILE * m));
    const Eigen::Index groups = m / 4 * 4;
    for (Eigen::Index r0 = 0; r0 < len; r0 += TILE) {
        const Eigen::Index r1 = std::min(len, r0 + TILE);
        for (Eigen::Index r = r0; r < r1; ++r) {
            const float* k = K + r * stride;
            double* w = wide.data() + (r - r0) * m;
            for (Eigen::Index i = 0; i < m; ++i) w[i] = static_cast<double>(k[i]);
        }
        for (Eigen::Index i = 0; i < groups; i += 4) {
            __m256d a[8];
            for (int q = 0; q < 8; ++q) a[q] = _mm256_loadu_pd(out + i * 8 + q * 4);
            const double* k = wide.data() + i;
            for (Eigen::Index r = r0; r < r1; ++r, k += m) {
                const __m256d t0 = _mm256_loadu_pd(Rt + r * 8), t1 = _mm256_loadu_pd(Rt + r * 8 + 4);
                const __m256d v0 = _mm256_broadcast_sd(k), v1 = _mm256_broadcast_sd(k + 1);
                const __m256d v2 = _mm256_broadcast_sd(k + 2), v3 = _mm256_broadcast_sd(k + 3);
                a[0] = _mm256_fmadd_pd(v0, t0, a[0]);
                a[1] = _mm256_fmadd_pd(v0, t1, a[1]);
                a[2] = _mm256_fmadd_pd(v1, t0, a[2]);
                a[3] = _mm256_fmadd_pd(v1, t1, a[3]);
                a[4] = _mm256_fmadd_pd(v2, t0, a[4]);
                a[5] = _mm256_fmadd_pd(v2, t1, a[5]);
                a[6] = _mm256_fmadd_pd(v3, t0, a[6]);
                a[7] = _mm256_fmadd_pd(v3, t1, a[7]);
            }
            for (int q = 0; q < 8; ++q) _mm256_storeu_pd(out + i * 8 + q * 4, a[q]);
        }
        for (Eigen::Index i = groups; i < m; ++i)
            for (Eigen::Index r = r0; r < r1; ++r) {
                const double v = wide[static_cast<std::size_t>((r - r0) * m + i)];
                for (int c = 0; c < 8; ++c) out[i * 8 + c] = std::fma(v, Rt[r * 8 + c], out[i * 8 + c]);
            }
    }
}
bool fma_kernel() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }
#else
void kept_times_residuals_8(const float*, Eigen::Index, Eigen::Index, const double*, Eigen::Index, double*) {}
bool fma_kernel() { return false; }
#endif

// The same for any width w (Rt: w per row).
void kept_times_residuals(const float* K, Eigen::Index stride, Eigen::Index m, const double* Rt, Eigen::Index len,
                          Eigen::Index w, double* out) {
    std::fill(out, out + m * w, 0.0);
    for (Eigen::Index r = 0; r < len; ++r)
        for (Eigen::Index i = 0; i < m; ++i) {
            const double v = static_cast<double>(K[r * stride + i]);
            for (Eigen::Index c = 0; c < w; ++c) out[i * w + c] += v * Rt[r * w + c];
        }
}

}  // namespace

UnitColumnEstimates::UnitColumnEstimates(Eigen::Index n, Eigen::Index count, bool across,
                                         std::vector<Eigen::Index> from)
    : n_(n), count_(count), across_(across), from_(std::move(from)) {
    if (static_cast<Eigen::Index>(from_.size()) != count_) from_.assign(static_cast<std::size_t>(count_), 0);
    if (across_) kept_.resize(count_, n_);
}

double UnitColumnEstimates::kept_bytes(Eigen::Index n, Eigen::Index count) {
    return 4.0 * static_cast<double>(n) * static_cast<double>(count);
}

bool UnitColumnEstimates::take(Eigen::Index j0, const Eigen::MatrixXd& X, const Eigen::MatrixXd& R,
                               Eigen::MatrixXd& V) {
    const Eigen::Index w = X.cols(), n = n_;
    if (j0 != taken_ || w < 1 || j0 + w > count_ || X.rows() != n || R.rows() != n || R.cols() != w) return false;
    const Eigen::Index first = across_ ? 0 : j0, rows = j0 + w - first;
    // The kept solutions met: from the first one any column of the block wants.
    Eigen::Index wanted = j0;
    if (across_)
        for (Eigen::Index c = 0; c < w; ++c)
            wanted = std::min(wanted, std::clamp<Eigen::Index>(from_[static_cast<std::size_t>(j0 + c)], 0, j0));
    const Eigen::Index pieces = (n + ESTIMATE_PIECE_ROWS - 1) / ESTIMATE_PIECE_ROWS;
    partial_.assign(static_cast<std::size_t>(pieces * rows * w), 0.0);
    // G(i - first, c) = x_i' r_c: each piece's share summed by one thread, the
    // pieces then added in order, so the sums do not depend on the thread count.
    const bool parallel =
        !omp_in_parallel() && static_cast<double>(n) * static_cast<double>(rows) >= ESTIMATE_PARALLEL_ENTRIES;
#pragma omp parallel for schedule(dynamic, 4) if (parallel)
    for (Eigen::Index q = 0; q < pieces; ++q) {
        const Eigen::Index r0 = q * ESTIMATE_PIECE_ROWS, len = std::min(ESTIMATE_PIECE_ROWS, n - r0);
        double* out = &partial_[static_cast<std::size_t>(q * rows * w)];
        // Entry (i, c) of the piece's sums at out[i * w + c].
        if (j0 > wanted) {
            thread_local std::vector<double> Rt;
            Rt.resize(static_cast<std::size_t>(len * w));
            for (Eigen::Index c = 0; c < w; ++c)
                for (Eigen::Index r = 0; r < len; ++r) Rt[static_cast<std::size_t>(r * w + c)] = R(r0 + r, c);
            const float* K = &kept_(wanted, r0);
            double* sums = out + (wanted - first) * w;
            if (w == 8 && fma_kernel())
                kept_times_residuals_8(K, count_, j0 - wanted, Rt.data(), len, sums);
            else
                kept_times_residuals(K, count_, j0 - wanted, Rt.data(), len, w, sums);
        }
        const Eigen::MatrixXd within = X.middleRows(r0, len).transpose() * R.middleRows(r0, len);
        for (Eigen::Index a = 0; a < w; ++a)
            for (Eigen::Index c = 0; c < w; ++c) out[(j0 - first + a) * w + c] = within(a, c);
        if (across_)
            for (Eigen::Index row = r0; row < r0 + len; ++row)
                for (Eigen::Index c = 0; c < w; ++c) kept_(j0 + c, row) = static_cast<float>(X(row, c));
    }
    Eigen::MatrixXd G = Eigen::MatrixXd::Zero(rows, w);
    for (Eigen::Index q = 0; q < pieces; ++q) {
        const double* part = &partial_[static_cast<std::size_t>(q * rows * w)];
        for (Eigen::Index i = 0; i < rows; ++i)
            for (Eigen::Index c = 0; c < w; ++c) G(i, c) += part[i * w + c];
    }
    V.resize(rows, w);
    for (Eigen::Index c = 0; c < w; ++c) {
        for (Eigen::Index i = first; i < j0; ++i)
            V(i - first, c) = X(i, c) + (i >= from_[static_cast<std::size_t>(j0 + c)] ? G(i - first, c) : 0.0);
        // Within the block the earlier of the two columns gives the solution.
        for (Eigen::Index a = 0; a < w; ++a)
            V(j0 - first + a, c) =
                a <= c ? X(j0 + a, c) + G(j0 - first + a, c) : X(j0 + c, a) + G(j0 - first + c, a);
    }
    taken_ = j0 + w;
    return true;
}

}  // namespace quennix
