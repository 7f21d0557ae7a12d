#include "mme/detail/bivar_c_operator.h"

#include <omp.h>

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

#include "mme/detail/bivar_weights.h"
#include "numerics/fma_clones.h"

namespace quennix::detail {

namespace {

// The most fixed effects whose dense Schur complement the preconditioner
// holds (128 MiB); beyond them it is the block diagonal alone.
constexpr std::int64_t BIVAR_SCHUR_MAX_FIXED = 4000;
// Rows from which the passes of a product are split over the threads.
constexpr std::int64_t BIVAR_OPERATOR_PARALLEL_ROWS = 20000;
// Animals per tile of the passes between the column-major blocks and the
// row-major work arrays: within a tile each column is read or written as one
// run, and the tile's rows of the work arrays stay in cache.
constexpr std::int64_t BIVAR_OPERATOR_TILE = 256;
// Entries of X' per run of the sums X' Wv: the runs share out the threads whatever
// the sizes of the fixed effects, and each effect adds its runs' partial sums
// in order, so the sums do not depend on the thread count.
constexpr std::int64_t BIVAR_FIXED_RUN = 2048;
// Up to 4,000 fixed effects the sums X' Wv are taken in the passes over the
// animals instead: each chunk of animals adds its records into its own
// p x k partial sums (in the order of its animals), then the chunks are added
// in order. That reads each record once where it is weighed, instead of
// gathering the weighted records effect by effect. Chunks of a fixed number
// of animals, whatever the block's width: a column has the same bytes alone
// as in a block.
constexpr std::int64_t BIVAR_FIXED_CHUNK = 4096;

constexpr std::size_t BIVAR_HUGE_PAGE = std::size_t{2} << 20;

// The work arrays that are read at random (rows of U by Ainv's entries, the
// records by their fixed effects) on transparent huge pages where the system
// grants them on request: with 4 KiB pages nearly every such read of a large
// system also misses the TLB.
template <typename T>
struct HugePageAllocator {
    using value_type = T;
    HugePageAllocator() = default;
    template <typename U>
    explicit HugePageAllocator(const HugePageAllocator<U>&) {}
    T* allocate(std::size_t n) {
        const std::size_t bytes = n * sizeof(T);
        void* p = nullptr;
        if (bytes >= BIVAR_HUGE_PAGE) {
            const std::size_t rounded = (bytes + BIVAR_HUGE_PAGE - 1) / BIVAR_HUGE_PAGE * BIVAR_HUGE_PAGE;
            p = std::aligned_alloc(BIVAR_HUGE_PAGE, rounded);
            if (p != nullptr) (void)madvise(p, rounded, MADV_HUGEPAGE);  // a request only: refusal is harmless
        } else {
            p = std::malloc(std::max<std::size_t>(bytes, 1));
        }
        if (p == nullptr) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) { std::free(p); }
    friend bool operator==(const HugePageAllocator&, const HugePageAllocator&) { return true; }
    friend bool operator!=(const HugePageAllocator&, const HugePageAllocator&) { return false; }
};
template <typename T>
using WorkArray = std::vector<T, HugePageAllocator<T>>;

// Each thread's work vectors, kept from product to product (a large system
// would otherwise allocate and fault in a few hundred MiB per product).
// The Ainv part on row-major blocks: u1 (k columns) then u2 (k columns) of
// each animal.
thread_local WorkArray<float> float_rows;
thread_local WorkArray<double> double_rows;
thread_local WorkArray<double> weighted_records;

// (w1, w2) = R^-1 (f1, f2) of one animal's records i1, i2 (-1: none); the
// value of an absent record is left alone.
inline void weigh_pair(const RInvCache& cache, std::int32_t i1, std::int32_t i2, double f1, double f2, double& w1,
                       double& w2) {
    if (i1 >= 0 && i2 >= 0) {
        w1 = cache.Rinv(0, 0) * f1 + cache.Rinv(0, 1) * f2;
        w2 = cache.Rinv(1, 0) * f1 + cache.Rinv(1, 1) * f2;
    } else if (i1 >= 0) {
        w1 = f1 / cache.se1;
    } else if (i2 >= 0) {
        w2 = f2 / cache.se2;
    }
}

QUENNIX_FMA_CLONES double row_times_column(const MMEDesign& X, std::int32_t r, const double* x) {
    double acc = 0.0;
    for (MMEDesign::InnerIterator it(X, r); it; ++it) acc = it.value() * x[it.col()] + acc;
    return acc;
}

// f[c] = X(i, :) x_c for the k columns x_c of a block of fixed effects held
// row by row (entry f * k + c: each effect's k values in one run); zeros for
// i < 0.
QUENNIX_FMA_CLONES void records_times_block(const MMEDesign& X, std::int32_t i, const double* rows, std::int64_t k,
                                            double* f) {
    std::fill(f, f + k, 0.0);
    if (i < 0) return;
    for (MMEDesign::InnerIterator it(X, i); it; ++it) {
        const double v = it.value();
        const double* x = rows + it.col() * k;
        for (std::int64_t c = 0; c < k; ++c) f[c] = v * x[c] + f[c];
    }
}

// The first p rows of a dim x k column-major block, row by row (entry f * k + c).
void fixed_rows_of(const double* in, std::int64_t p, std::int64_t dim, std::int64_t k, std::vector<double>& rows) {
    rows.resize(static_cast<std::size_t>(p * k));
    for (std::int64_t c = 0; c < k; ++c)
        for (std::int64_t f = 0; f < p; ++f) rows[static_cast<std::size_t>(f * k + c)] = in[c * dim + f];
}

// acc[f * k + c] += X(i, f) w[c] over the entries of record i.
QUENNIX_FMA_CLONES void add_record_block(const MMEDesign& X, std::int32_t i, const double* w, std::int64_t k,
                                         double* acc) {
    for (MMEDesign::InnerIterator it(X, i); it; ++it) {
        const double v = it.value();
        double* s = acc + it.col() * k;
        for (std::int64_t c = 0; c < k; ++c) s[c] += v * w[c];
    }
}

// acc[f * k + c] += the fixed effect f's row of X'R^-1 Z_a z_c over the
// records of animals [t0, t1), their effects z_c read from the k columns of
// Z (rows p + a and p + N + a): C_fa of those animals' rows.
void add_tile_records(const DataPack2& pack, const RInvCache& cache, const Eigen::MatrixXd& Z, std::int64_t p,
                      std::int64_t N, std::int64_t t0, std::int64_t t1, double* acc) {
    const std::int64_t k = Z.cols();
    thread_local std::vector<double> w1, w2;
    w1.assign(static_cast<std::size_t>(k), 0.0);
    w2.assign(static_cast<std::size_t>(k), 0.0);
    for (std::int64_t a = t0; a < t1; ++a) {
        const std::int32_t i1 = pack.animal_rec1[static_cast<std::size_t>(a)];
        const std::int32_t i2 = pack.animal_rec2[static_cast<std::size_t>(a)];
        if (i1 < 0 && i2 < 0) continue;
        for (std::int64_t c = 0; c < k; ++c)
            weigh_pair(cache, i1, i2, Z(p + a, c), Z(p + N + a, c), w1[static_cast<std::size_t>(c)],
                       w2[static_cast<std::size_t>(c)]);
        if (i1 >= 0) add_record_block(pack.X, i1, w1.data(), k, acc);
        if (i2 >= 0) add_record_block(pack.X, i2, w2.data(), k, acc);
    }
}

// The chunks' partial sums (chunk-major, p x k each, entry f * k + c) added
// in chunk order into the fixed rows of out (dim x k, column-major).
void add_fixed_chunks(const double* partial, std::int64_t chunks, std::int64_t p, std::int64_t k, double* out,
                      std::int64_t dim, bool parallel) {
#pragma omp parallel if (parallel)
    {
        std::vector<double> acc(static_cast<std::size_t>(k));
#pragma omp for schedule(static)
        for (std::int64_t f = 0; f < p; ++f) {
            std::fill(acc.begin(), acc.end(), 0.0);
            for (std::int64_t ch = 0; ch < chunks; ++ch) {
                const double* s = partial + (ch * p + f) * k;
                for (std::int64_t c = 0; c < k; ++c) acc[static_cast<std::size_t>(c)] += s[c];
            }
            for (std::int64_t c = 0; c < k; ++c) out[c * dim + f] = acc[static_cast<std::size_t>(c)];
        }
    }
}

// Chunks of BIVAR_FIXED_CHUNK animals in N.
std::int64_t fixed_chunks(std::int64_t N) { return (N + BIVAR_FIXED_CHUNK - 1) / BIVAR_FIXED_CHUNK; }

// Over the animals in chunks of BIVAR_FIXED_CHUNK, one thread each, and
// within a chunk tiles of BIVAR_OPERATOR_TILE: tile(t0, t1, acc), acc the
// chunk's p x k partial sums of the fixed effects, zeroed first (null
// without partial).
template <typename Tile>
void chunk_tiles(std::int64_t N, std::int64_t p, std::int64_t k, double* partial, bool parallel, const Tile& tile) {
    const std::int64_t chunks = fixed_chunks(N);
#pragma omp parallel for schedule(dynamic, 1) if (parallel)
    for (std::int64_t ch = 0; ch < chunks; ++ch) {
        double* acc = partial != nullptr ? partial + ch * p * k : nullptr;
        if (acc != nullptr) std::fill(acc, acc + p * k, 0.0);
        const std::int64_t end = std::min(N, (ch + 1) * BIVAR_FIXED_CHUNK);
        for (std::int64_t t0 = ch * BIVAR_FIXED_CHUNK; t0 < end; t0 += BIVAR_OPERATOR_TILE)
            tile(t0, std::min(end, t0 + BIVAR_OPERATOR_TILE), acc);
    }
}

// The chunks' p x k partial sums of the fixed effects: the calling thread's
// storage, shared by its team (the product and the preconditioner take turns).
double* fixed_chunk_partials(std::int64_t N, std::int64_t p, std::int64_t k) {
    thread_local WorkArray<double> partial;
    partial.resize(static_cast<std::size_t>(fixed_chunks(N) * p * k));
    return partial.data();
}

// One pass over the animals of the dim x k block in: their effects copied
// into the row-major U (u1 of the k columns, then u2) for the Ainv part, and
// Wv (records x k, row-major) = R^-1 (X x_f + Z x_a) of their records.
template <typename Scalar>
void animal_rows_and_records(const DataPack2& pack, const RInvCache& cache, const double* in, std::int64_t p,
                             std::int64_t N, std::int64_t dim, std::int64_t k, WorkArray<Scalar>& rows,
                             WorkArray<double>& Wv, double* partial) {
    rows.resize(static_cast<std::size_t>(N * 2 * k));
    Wv.resize(static_cast<std::size_t>(pack.nobs) * static_cast<std::size_t>(k));
    Scalar* U = rows.data();
    thread_local std::vector<double> kept_fixed;
    std::vector<double>& fixed = kept_fixed;  // the calling thread's, shared by the team
    fixed_rows_of(in, p, dim, k, fixed);
    chunk_tiles(N, p, k, partial, N >= BIVAR_OPERATOR_PARALLEL_ROWS,
                [&](std::int64_t t0, std::int64_t t1, double* acc) {
        // Per animal: each record's fitted value for every column, from one
        // reading of its row of X.
        thread_local std::vector<double> f1, f2;
        f1.resize(static_cast<std::size_t>(k));
        f2.resize(static_cast<std::size_t>(k));
        copy_paired_rows(in, p, N, dim, k, t0, t1, U);
        for (std::int64_t a = t0; a < t1; ++a) {
            const std::int32_t i1 = pack.animal_rec1[static_cast<std::size_t>(a)];
            const std::int32_t i2 = pack.animal_rec2[static_cast<std::size_t>(a)];
            if (i1 < 0 && i2 < 0) continue;
            records_times_block(pack.X, i1, fixed.data(), k, f1.data());
            records_times_block(pack.X, i2, fixed.data(), k, f2.data());
            for (std::int64_t c = 0; c < k; ++c) {
                const double* u1 = in + c * dim + p;
                const double* u2 = u1 + N;
                double w1 = 0.0, w2 = 0.0;
                weigh_pair(cache, i1, i2, f1[static_cast<std::size_t>(c)] + u1[a],
                           f2[static_cast<std::size_t>(c)] + u2[a], w1, w2);
                f1[static_cast<std::size_t>(c)] = w1;
                f2[static_cast<std::size_t>(c)] = w2;
            }
            if (i1 >= 0) {
                std::copy(f1.begin(), f1.end(), &Wv[static_cast<std::size_t>(i1) * static_cast<std::size_t>(k)]);
                if (acc != nullptr) add_record_block(pack.X, i1, f1.data(), k, acc);
            }
            if (i2 >= 0) {
                std::copy(f2.begin(), f2.end(), &Wv[static_cast<std::size_t>(i2) * static_cast<std::size_t>(k)]);
                if (acc != nullptr) add_record_block(pack.X, i2, f2.data(), k, acc);
            }
        }
    });
}

}  // namespace

BivarCOperator::BivarCOperator(const SpMat& Ainv, const SpMatF* Ainv_f, const DataPack2& pack,
                               const RInvCache& cache, const Eigen::Matrix2d& ginv,
                               std::shared_ptr<const PedigreeFactor> pedigree)
    : Ainv_(Ainv), Ainv_f_(Ainv_f), pack_(pack), cache_(cache), ginv_(ginv), p_(pack.p), N_(pack.N),
      dim_(pack.p + 2 * static_cast<std::int64_t>(pack.N)), pedigree_(std::move(pedigree)) {
    if (!Ainv_f_ && !Ainv_.isCompressed()) {
        compressed_ = std::make_shared<SpMat>(Ainv_);
        compressed_->makeCompressed();
    }
    Xt_ = pack.X.transpose();
    Xt_.makeCompressed();
    first_run_.assign(static_cast<std::size_t>(pack.p) + 1, 0);
    run_start_.clear();
    for (std::int64_t f = 0; f < pack.p; ++f) {
        first_run_[static_cast<std::size_t>(f)] = static_cast<std::int64_t>(run_start_.size());
        const std::int64_t e1 = Xt_.outerIndexPtr()[f + 1];
        for (std::int64_t e = Xt_.outerIndexPtr()[f]; e < e1; e += BIVAR_FIXED_RUN) run_start_.push_back(e);
    }
    first_run_[static_cast<std::size_t>(pack.p)] = static_cast<std::int64_t>(run_start_.size());
    run_start_.push_back(Xt_.nonZeros());
    const std::int64_t p = p_, N = N_;
    diag_ = Eigen::VectorXd::Zero(dim_);
    Eigen::VectorXd cross = Eigen::VectorXd::Zero(N);  // residual weight between an animal's two effects
    for (const std::int32_t a : pack.used_animals) {
        const std::int32_t i1 = pack.animal_rec1[static_cast<std::size_t>(a)];
        const std::int32_t i2 = pack.animal_rec2[static_cast<std::size_t>(a)];
        const Eigen::Matrix2d w = bivar_weights(cache, i1 >= 0, i2 >= 0).W;
        if (i1 >= 0) {
            for (MMEDesign::InnerIterator it(pack.X, i1); it; ++it) diag_(it.col()) += w(0, 0) * it.value() * it.value();
            diag_(p + a) += w(0, 0);
        }
        if (i2 >= 0) {
            for (MMEDesign::InnerIterator it(pack.X, i2); it; ++it) diag_(it.col()) += w(1, 1) * it.value() * it.value();
            diag_(p + N + a) += w(1, 1);
        }
        cross(a) = w(0, 1);
    }
    const Eigen::VectorXd ainv_diag = sparse_diag_vector(Ainv);
    diag_.segment(p, N) += ginv(0, 0) * ainv_diag;
    diag_.segment(p + N, N) += ginv(1, 1) * ainv_diag;
    safe_diag_ = make_safe_preconditioner_diag(diag_);
    Eigen::VectorXd offdiag(N);
    for (std::int64_t a = 0; a < N; ++a) offdiag(a) = cross(a) + ginv(0, 1) * ainv_diag(a);
    blocks_.build(diag_, safe_diag_, p, N, offdiag);
    build_fixed_blocks();
}

void BivarCOperator::apply(const Eigen::MatrixXd& in, Eigen::MatrixXd& out) const {
    out.resize(dim_, in.cols());
    if (in.rows() != dim_) {
        out.setConstant(std::numeric_limits<double>::quiet_NaN());
        return;
    }
    apply_columns(in.data(), in.cols(), out.data());
}

namespace {

// Tiles of BIVAR_OPERATOR_TILE animals in N.
std::int64_t animal_tiles(std::int64_t N) { return (N + BIVAR_OPERATOR_TILE - 1) / BIVAR_OPERATOR_TILE; }

// Per tile and column, the calling thread's storage for the tiles' dots.
double* tile_dot_partials(std::int64_t N, std::int64_t k) {
    thread_local WorkArray<double> partial;
    partial.resize(static_cast<std::size_t>(animal_tiles(N) * k));
    return partial.data();
}

// dots(c) = a_c'b_c over the p fixed rows, then the tiles' partial sums in order.
void sum_tile_dots(const double* a, const double* b, std::int64_t p, std::int64_t N, std::int64_t dim, std::int64_t k,
                   const double* tile_dots, Eigen::VectorXd& dots) {
    dots.resize(k);
    const std::int64_t tiles = animal_tiles(N);
    for (std::int64_t c = 0; c < k; ++c) {
        double s = 0.0;
        for (std::int64_t f = 0; f < p; ++f) s += a[c * dim + f] * b[c * dim + f];
        for (std::int64_t t = 0; t < tiles; ++t) s += tile_dots[t * k + c];
        dots[c] = s;
    }
}

// Over a tile's rows [t0, t1) of both traits of column c.
double tile_dot(const double* a1, const double* b1, std::int64_t N, std::int64_t t0, std::int64_t t1) {
    double s = 0.0;
    for (std::int64_t a = t0; a < t1; ++a) s += a1[a] * b1[a] + a1[N + a] * b1[N + a];
    return s;
}

}  // namespace

void BivarCOperator::apply(const Eigen::MatrixXd& in, Eigen::MatrixXd& out, Eigen::VectorXd& dots) const {
    out.resize(dim_, in.cols());
    if (in.rows() != dim_) {
        out.setConstant(std::numeric_limits<double>::quiet_NaN());
        dots.setConstant(in.cols(), std::numeric_limits<double>::quiet_NaN());
        return;
    }
    double* tiles = tile_dot_partials(N_, in.cols());
    apply_columns(in.data(), in.cols(), out.data(), tiles);
    sum_tile_dots(in.data(), out.data(), p_, N_, dim_, in.cols(), tiles, dots);
}

void BivarCOperator::apply(const Eigen::VectorXd& in, Eigen::VectorXd& out) const {
    out.resize(dim_);
    if (in.size() != dim_) {
        out.setConstant(std::numeric_limits<double>::quiet_NaN());
        return;
    }
    apply_columns(in.data(), 1, out.data());
}

void BivarCOperator::fixed_from_records(const double* Wv, std::int64_t k, double* out) const {
    const std::int64_t p = p_, dim = dim_;
    const auto runs = static_cast<std::int64_t>(run_start_.size()) - 1;
    const int* record = Xt_.innerIndexPtr();
    const double* value = Xt_.valuePtr();
    thread_local WorkArray<double> kept_partial;
    WorkArray<double>& partial = kept_partial;  // the calling thread's, shared by the team
    partial.resize(static_cast<std::size_t>(std::max<std::int64_t>(runs, 0) * k));
    const bool parallel = N_ >= BIVAR_OPERATOR_PARALLEL_ROWS;
#pragma omp parallel if (parallel)
    {
#pragma omp for schedule(dynamic, 8)
        for (std::int64_t r = 0; r < runs; ++r) {
            double* acc = &partial[static_cast<std::size_t>(r * k)];
            std::fill(acc, acc + k, 0.0);
            const std::int64_t e1 = run_start_[static_cast<std::size_t>(r) + 1];
            for (std::int64_t e = run_start_[static_cast<std::size_t>(r)]; e < e1; ++e) {
                const double v = value[e];
                const double* w = &Wv[static_cast<std::size_t>(record[e]) * static_cast<std::size_t>(k)];
                for (std::int64_t c = 0; c < k; ++c) acc[c] += v * w[c];
            }
        }
#pragma omp for schedule(static)
        for (std::int64_t f = 0; f < p; ++f)
            for (std::int64_t c = 0; c < k; ++c) {
                double s = 0.0;
                for (std::int64_t r = first_run_[static_cast<std::size_t>(f)];
                     r < first_run_[static_cast<std::size_t>(f) + 1]; ++r)
                    s += partial[static_cast<std::size_t>(r * k + c)];
                out[c * dim + f] = s;
            }
    }
}

void BivarCOperator::apply_columns(const double* in, std::int64_t k, double* out, double* tile_dots) const {
    if (k == 0) return;
    const std::int64_t p = p_, N = N_, dim = dim_;
    const DataPack2& pack = pack_;
    // Every entry below is summed by one thread in a fixed order, so the
    // product does not depend on the thread count.
    const bool parallel = N >= BIVAR_OPERATOR_PARALLEL_ROWS;

    WorkArray<double>& Wv = weighted_records;
    // One pass over the animals gathers their effects and weighs their
    // records (and sums X' of the records); Ainv (u1 | u2) in one pass, each
    // tile of its rows finished into the animals' two effects while in cache.
    const auto products = [&](const auto& A, auto& rows) {
        using Scalar = typename std::decay_t<decltype(rows)>::value_type;
        if (p <= BIVAR_SCHUR_MAX_FIXED) {
            double* partial = fixed_chunk_partials(N, p, k);
            animal_rows_and_records(pack, cache_, in, p, N, dim, k, rows, Wv, partial);
            add_fixed_chunks(partial, fixed_chunks(N), p, k, out, dim, parallel);
        } else {
            animal_rows_and_records(pack, cache_, in, p, N, dim, k, rows, Wv, nullptr);
            fixed_from_records(Wv.data(), k, out);
        }
        const std::int64_t width = 2 * k;
        const Eigen::Matrix2d& g = ginv_;
        sparse_columns_times_rows_by_tiles(
            A, rows.data(), width, BIVAR_OPERATOR_TILE, [&](std::int64_t t0, std::int64_t t1, const Scalar* G) {
                for (std::int64_t c = 0; c < k; ++c) {
                    double* o1 = out + c * dim + p;
                    double* o2 = o1 + N;
                    for (std::int64_t a = t0; a < t1; ++a) {
                        const std::int32_t i1 = pack.animal_rec1[static_cast<std::size_t>(a)];
                        const std::int32_t i2 = pack.animal_rec2[static_cast<std::size_t>(a)];
                        const Scalar* row = G + (a - t0) * width;
                        const double g1 = static_cast<double>(row[c]), g2 = static_cast<double>(row[k + c]);
                        const double r1 = i1 >= 0 ? Wv[static_cast<std::size_t>(i1 * k + c)] : 0.0;
                        const double r2 = i2 >= 0 ? Wv[static_cast<std::size_t>(i2 * k + c)] : 0.0;
                        o1[a] = r1 + (g(0, 0) * g1 + g(0, 1) * g2);
                        o2[a] = r2 + (g(1, 0) * g1 + g(1, 1) * g2);
                    }
                    if (tile_dots != nullptr)
                        tile_dots[(t0 / BIVAR_OPERATOR_TILE) * k + c] = tile_dot(in + c * dim + p, o1, N, t0, t1);
                }
            });
    };
    if (Ainv_f_ != nullptr)
        products(*Ainv_f_, float_rows);
    else
        products(compressed_ ? *compressed_ : Ainv_, double_rows);
}

void BivarCOperator::apply_block_inverse(const double* r, std::int64_t a, double& z1, double& z2) const {
    blocks_.apply(a, r[0], r[1], z1, z2);
}

void BivarCOperator::precondition(const Eigen::MatrixXd& R, Eigen::MatrixXd& Z) const { precondition(R, Z, nullptr); }

void BivarCOperator::precondition(const Eigen::MatrixXd& R, Eigen::MatrixXd& Z, Eigen::VectorXd& dots) const {
    if (R.rows() != dim_ || !pedigree_ok_) {
        precondition(R, Z, nullptr);
        dots.resize(R.cols());
        for (Eigen::Index c = 0; c < R.cols(); ++c) dots[c] = R.col(c).dot(Z.col(c));
        return;
    }
    double* tiles = tile_dot_partials(N_, R.cols());
    precondition(R, Z, tiles);
    sum_tile_dots(R.data(), Z.data(), p_, N_, dim_, R.cols(), tiles, dots);
}

void BivarCOperator::precondition(const Eigen::MatrixXd& R, Eigen::MatrixXd& Z, double* tile_dots) const {
    const std::int64_t p = p_, N = N_, dim = dim_, k = R.cols();
    Z.resize(R.rows(), R.cols());
    if (R.rows() != dim_) {
        Z.setConstant(std::numeric_limits<double>::quiet_NaN());
        return;
    }
    if (pedigree_ok_) {
        // The rows through the pedigree in float where C's products are.
        if (Ainv_f_ != nullptr)
            precondition_through_pedigree<float>(R, Z, tile_dots);
        else
            precondition_through_pedigree<double>(R, Z, tile_dots);
        return;
    }
    const DataPack2& pack = pack_;
    const RInvCache& cache = cache_;
    const bool parallel = N >= BIVAR_OPERATOR_PARALLEL_ROWS;
    // M = [C_ff C_fa; C_af D] with D the animals' block diagonal, solved by
    // its block LDL': y = D^-1 r_a, z_f = S^-1 (r_f - C_fa y),
    // z_a = D^-1 (r_a - C_af z_f), S = C_ff - C_fa D^-1 C_af. The first pass
    // over the animals writes y and weighs their records by it (C_fa y = X'
    // of them); the last one visits only the animals with records (z_a = y
    // for the others).
    const bool coupled = schur_ok_;
    const std::int64_t chunks = fixed_chunks(N);
    double* partial = coupled ? fixed_chunk_partials(N, p, k) : nullptr;
    chunk_tiles(N, p, k, partial, parallel, [&](std::int64_t t0, std::int64_t t1, double* acc) {
        for (std::int64_t c = 0; c < k; ++c)
            for (std::int64_t a = t0; a < t1; ++a) {
                const double r[2] = {R(p + a, c), R(p + N + a, c)};
                apply_block_inverse(r, a, Z(p + a, c), Z(p + N + a, c));
            }
        // Then C_fa y animal by animal: each record's row of X read once.
        if (acc != nullptr) add_tile_records(pack, cache, Z, p, N, t0, t1, acc);
    });
    if (!coupled) {
        for (std::int64_t c = 0; c < k; ++c)
            for (std::int64_t f = 0; f < p; ++f) Z(f, c) = R(f, c) / safe_diag_(f);
        return;
    }
    add_fixed_chunks(partial, chunks, p, k, Z.data(), dim, parallel);
    // Column by column (a dense solve of p each, some hundred microseconds
    // at a few hundred fixed effects): the same arithmetic on any thread count.
#pragma omp parallel for schedule(static, 1) if (parallel && k > 1)
    for (std::int64_t c = 0; c < k; ++c) {
        const Eigen::VectorXd t = R.col(c).head(p) - Z.col(c).head(p);
        Z.col(c).head(p) = schur_.solve(t);
    }
#pragma omp parallel for schedule(dynamic, 4) if (parallel)
    for (std::int64_t t0 = 0; t0 < N; t0 += BIVAR_OPERATOR_TILE) {
        const std::int64_t t1 = std::min(N, t0 + BIVAR_OPERATOR_TILE);
        for (std::int64_t c = 0; c < k; ++c) {
            const double* zf = &Z(0, c);
            for (std::int64_t a = t0; a < t1; ++a) {
                const std::int32_t i1 = pack.animal_rec1[static_cast<std::size_t>(a)];
                const std::int32_t i2 = pack.animal_rec2[static_cast<std::size_t>(a)];
                if (i1 < 0 && i2 < 0) continue;
                double g1 = 0.0, g2 = 0.0;
                weigh_pair(cache, i1, i2, i1 >= 0 ? row_times_column(pack.X, i1, zf) : 0.0,
                           i2 >= 0 ? row_times_column(pack.X, i2, zf) : 0.0, g1, g2);
                double r[2] = {R(p + a, c), R(p + N + a, c)};
                if (i1 >= 0) r[0] -= g1;
                if (i2 >= 0) r[1] -= g2;
                apply_block_inverse(r, a, Z(p + a, c), Z(p + N + a, c));
            }
        }
    }
    (void)dim;
}

void BivarCOperator::build_fixed_blocks() {
    const std::int64_t p = p_, N = N_;
    schur_ok_ = false;
    pedigree_ok_ = false;
    if (p > BIVAR_SCHUR_MAX_FIXED) return;
    const DataPack2& pack = pack_;
    const Eigen::LLT<Eigen::Matrix2d> g(ginv_);
    const bool pedigree = pedigree_ != nullptr && pedigree_->size() == N && g.info() == Eigen::Success;
    if (p <= 0 && !pedigree) return;
    // Each animal's rows of C_fa (its two columns, sparse) and its share of C_ff.
    Eigen::MatrixXd S = Eigen::MatrixXd::Zero(p, p);
    std::vector<std::pair<int, double>> v[2];
    const auto animal_columns = [&](std::int32_t a, Eigen::Matrix2d& w) {
        const std::int32_t rows[2] = {pack.animal_rec1[static_cast<std::size_t>(a)],
                                      pack.animal_rec2[static_cast<std::size_t>(a)]};
        w = bivar_weights(cache_, rows[0] >= 0, rows[1] >= 0).W;
        for (int t = 0; t < 2; ++t) v[t].clear();
        for (int s = 0; s < 2; ++s) {
            if (rows[s] < 0) continue;
            for (MMEDesign::InnerIterator i(pack.X, rows[s]); i; ++i) {
                for (int t = 0; t < 2; ++t) {
                    if (rows[t] < 0) continue;
                    for (MMEDesign::InnerIterator j(pack.X, rows[t]); j; ++j)
                        S(i.col(), j.col()) += w(s, t) * i.value() * j.value();
                    v[t].emplace_back(static_cast<int>(i.col()), w(s, t) * i.value());
                }
            }
        }
    };
    Eigen::Matrix2d w;
    if (pedigree) {
        for (const std::int32_t a : pack.used_animals) animal_columns(a, w);
        fixed_.compute(S);
        pedigree_ok_ = p == 0 || (fixed_.info() == Eigen::Success && fixed_.matrixLLT().diagonal().allFinite() &&
                                  (fixed_.matrixLLT().diagonal().array() > 0.0).all());
        if (pedigree_ok_) {
            g0_ = g.solve(Eigen::Matrix2d::Identity());
            return;
        }
        S.setZero();
    }
    if (p <= 0) return;
    for (const std::int32_t a : pack.used_animals) {
        animal_columns(a, w);
        // D^-1 of the animal, as the preconditioner applies it.
        double e0[2] = {1.0, 0.0}, e1[2] = {0.0, 1.0};
        Eigen::Matrix2d Dinv;
        apply_block_inverse(e0, a, Dinv(0, 0), Dinv(1, 0));
        apply_block_inverse(e1, a, Dinv(0, 1), Dinv(1, 1));
        for (int t = 0; t < 2; ++t)
            for (int u = 0; u < 2; ++u)
                for (const auto& [f, x] : v[t])
                    for (const auto& [h, y] : v[u]) S(f, h) -= x * Dinv(t, u) * y;
    }
    schur_.compute(S);
    schur_ok_ = schur_.info() == Eigen::Success && schur_.matrixLLT().diagonal().allFinite() &&
                (schur_.matrixLLT().diagonal().array() > 0.0).all();
}

template <typename Scalar>
void BivarCOperator::precondition_through_pedigree(const Eigen::MatrixXd& R, Eigen::MatrixXd& Z,
                                                   double* tile_dots) const {
    const std::int64_t p = p_, N = N_, dim = dim_, k = R.cols(), width = 2 * k;
    const DataPack2& pack = pack_;
    const RInvCache& cache = cache_;
    const bool parallel = N >= BIVAR_OPERATOR_PARALLEL_ROWS;
    const std::vector<std::int32_t>& position = pedigree_->position_of();
    // w = C_ff^-1 r_f, column by column (the same arithmetic on any thread count).
    Eigen::MatrixXd W(p, k);
#pragma omp parallel for schedule(static, 1) if (parallel && k > 1 && p > 0)
    for (std::int64_t c = 0; c < k; ++c) W.col(c) = fixed_.solve(R.col(c).head(p));
    std::vector<double> w_rows;
    fixed_rows_of(W.data(), p, p, k, w_rows);
    // t_a = r_a - C_af w, into the factor's rows (t1 of the k columns, then t2).
    thread_local WorkArray<Scalar> kept_rows;
    WorkArray<Scalar>& T = kept_rows;  // the calling thread's, shared by the team
    T.resize(static_cast<std::size_t>(N * width));
    // Tile by tile: each animal's C_af w for every column from one reading of
    // its records' rows of X, then the tile's rows column by column, so that
    // each column of R is read as one run.
    Scalar* const rows = T.data();
    const auto row_of = [rows, &position, width](std::int64_t a) {
        return rows + static_cast<std::int64_t>(position[static_cast<std::size_t>(a)]) * width;
    };
#pragma omp parallel for schedule(dynamic, 4) if (parallel)
    for (std::int64_t t0 = 0; t0 < N; t0 += BIVAR_OPERATOR_TILE) {
        const std::int64_t t1 = std::min(N, t0 + BIVAR_OPERATOR_TILE);
        thread_local std::vector<double> fitted;  // per animal of the tile: trait 1's k columns, then trait 2's
        fitted.resize(static_cast<std::size_t>(BIVAR_OPERATOR_TILE * width));
        for (std::int64_t a = t0; a < t1; ++a) {
            prefetch_row(row_of(a), width);
            const std::int32_t i1 = pack.animal_rec1[static_cast<std::size_t>(a)];
            const std::int32_t i2 = pack.animal_rec2[static_cast<std::size_t>(a)];
            double* f = &fitted[static_cast<std::size_t>((a - t0) * width)];
            records_times_block(pack.X, i1, w_rows.data(), k, f);
            records_times_block(pack.X, i2, w_rows.data(), k, f + k);
            if (i1 < 0 && i2 < 0) continue;
            for (std::int64_t c = 0; c < k; ++c) {
                double g1 = 0.0, g2 = 0.0;
                weigh_pair(cache, i1, i2, f[c], f[k + c], g1, g2);
                f[c] = g1;
                f[k + c] = g2;
            }
        }
        for (std::int64_t c = 0; c < k; ++c) {
            const double* r1 = &R(p, c);
            const double* r2 = r1 + N;
            for (std::int64_t a = t0; a < t1; ++a) {
                const double* f = &fitted[static_cast<std::size_t>((a - t0) * width)];
                Scalar* t = row_of(a);
                t[c] = static_cast<Scalar>(r1[a] - f[c]);
                t[k + c] = static_cast<Scalar>(r2[a] - f[k + c]);
            }
        }
    }
    pedigree_->solve_rows(T.data(), width, parallel);
    // z_a = (G0 (x) A) t_a, and C_fa z_a summed chunk by chunk in the animals' order.
    const std::int64_t chunks = fixed_chunks(N);
    double* partial = p > 0 ? fixed_chunk_partials(N, p, k) : nullptr;
    const Eigen::Matrix2d& g0 = g0_;
    chunk_tiles(N, p, k, partial, parallel, [&](std::int64_t t0, std::int64_t t1, double* acc) {
        for (std::int64_t a = t0; a < t1; ++a) prefetch_row(row_of(a), width);
        for (std::int64_t c = 0; c < k; ++c) {
            double* z1 = &Z(p, c);
            double* z2 = z1 + N;
            for (std::int64_t a = t0; a < t1; ++a) {
                const Scalar* y = row_of(a);
                const double y1 = static_cast<double>(y[c]), y2 = static_cast<double>(y[k + c]);
                z1[a] = g0(0, 0) * y1 + g0(0, 1) * y2;
                z2[a] = g0(1, 0) * y1 + g0(1, 1) * y2;
            }
            if (tile_dots != nullptr)
                tile_dots[(t0 / BIVAR_OPERATOR_TILE) * k + c] = tile_dot(&R(p, c), z1, N, t0, t1);
        }
        if (acc != nullptr) add_tile_records(pack, cache, Z, p, N, t0, t1, acc);
    });
    if (p == 0) return;
    // z_f = w - C_ff^-1 C_fa z_a.
    add_fixed_chunks(partial, chunks, p, k, Z.data(), dim, parallel);
#pragma omp parallel for schedule(static, 1) if (parallel && k > 1)
    for (std::int64_t c = 0; c < k; ++c) {
        const Eigen::VectorXd t = Z.col(c).head(p);
        Z.col(c).head(p) = W.col(c) - fixed_.solve(t);
    }
}

}  // namespace quennix::detail
