#include "reml_maternal/maternal_genetic_c_operator.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/huge_pages.h"
#include "numerics/fma_clones.h"

namespace quennix {

namespace {

// Rows (animals or records) from which the passes of a product are split over the threads.
constexpr std::int64_t MG_OPERATOR_PARALLEL_ROWS = 20000;
// Animals per tile of the pass that adds up each animal's parts.
constexpr std::int64_t MG_OPERATOR_TILE = 256;
// Records per chunk of the fixed effects' sums: each chunk is summed by one
// thread in record order and the chunks in their order, so the sums do not
// depend on the thread count.
constexpr std::int64_t MG_RECORD_CHUNK = 4096;
// The most fixed effects whose dense Schur complement the preconditioner
// holds (128 MiB); beyond them it is the block diagonal alone.
constexpr std::int64_t MG_SCHUR_MAX_FIXED = 4000;
// Animals per chunk of the preconditioner's sums C_fa y (summed as the records' chunks are).
constexpr std::int64_t MG_ANIMAL_CHUNK = 4096;

// Each thread's work vectors: U holds the direct (k columns) then the
// maternal (k columns) effects of each animal, G receives Ainv U.
thread_local PairedEffectRows<float> mg_float_rows;
thread_local PairedEffectRows<double> mg_double_rows;
thread_local std::vector<double> mg_weighted_records;
thread_local std::vector<double> mg_fixed_chunks;
thread_local std::vector<double> mg_dam_rows;
// The preconditioner's sums of C_fa y, one row of p per chunk of animals.
thread_local std::vector<double> mg_schur_chunks;

bool mg_position_valid(std::int32_t i, std::int64_t N) { return i >= 0 && i < N; }

QUENNIX_FMA_CLONES double mg_row_times_column(const MMEDesign& X, std::int32_t r, const double* x) {
    double acc = 0.0;
    for (MMEDesign::InnerIterator it(X, r); it; ++it) acc = it.value() * x[it.col()] + acc;
    return acc;
}

}  // namespace

MaternalGeneticCOperator::MaternalGeneticCOperator(const SpMat& Ainv, const SpMatF* Ainv_f,
                                                   const DataPackRepeat1& pack, double inv_se2, double gaa,
                                                   double gam, double gmm)
    : Ainv_(Ainv), Ainv_f_(Ainv_f), pack_(pack), lists_(record_lists_repeat_uni(pack)), t_(inv_se2), gaa_(gaa),
      gam_(gam), gmm_(gmm), p_(pack.p), N_(pack.N), dim_(pack.p + 2 * static_cast<std::int64_t>(pack.N)) {
    if (!Ainv_f_ && !Ainv_.isCompressed()) {
        compressed_ = std::make_shared<SpMat>(Ainv_);
        compressed_->makeCompressed();
    }
    record_dam_.assign(static_cast<std::size_t>(std::max(pack.nobs, 0)), -1);
    for (std::int64_t a = 0; a < N_; ++a) {
        const std::int64_t first = lists_.level_start[static_cast<std::size_t>(a)];
        const std::int64_t last = lists_.level_start[static_cast<std::size_t>(a) + 1];
        if (first == last) continue;
        for (std::int64_t i = first; i < last; ++i)
            record_dam_[static_cast<std::size_t>(lists_.level_records[static_cast<std::size_t>(i)])] =
                static_cast<std::int32_t>(dams_.size());
        dams_.push_back(static_cast<std::int32_t>(a));
    }
    const std::int64_t p = p_, N = N_;
    diag_ = Eigen::VectorXd::Zero(dim_);
    // The residual weight between an animal's two effects: its records of which it is also the dam.
    std::vector<double> cross(static_cast<std::size_t>(N), 0.0);
    for (std::int32_t r = 0; r < pack.nobs; ++r) {
        for (MMEDesign::InnerIterator it(pack.X, r); it; ++it) diag_(it.col()) += it.value() * it.value() * t_;
        const std::int32_t a = pack.rec_animal[static_cast<std::size_t>(r)];
        const std::int32_t m = pack.rec_level[static_cast<std::size_t>(r)];
        if (mg_position_valid(a, N)) diag_(p + a) += t_;
        if (mg_position_valid(m, N)) diag_(p + N + m) += t_;
        if (mg_position_valid(a, N) && a == m) cross[static_cast<std::size_t>(a)] += t_;
    }
    const Eigen::VectorXd ainv_diag = sparse_diag_vector(Ainv);
    diag_.segment(p, N) += gaa * ainv_diag;
    diag_.segment(p + N, N) += gmm * ainv_diag;
    safe_diag_ = make_safe_preconditioner_diag(diag_);
    Eigen::VectorXd offdiag(N);
    for (std::int64_t a = 0; a < N; ++a) offdiag(a) = cross[static_cast<std::size_t>(a)] + gam * ainv_diag(a);
    blocks_.build(diag_, safe_diag_, p, N, offdiag);
    build_fixed_couplings();
    build_schur_complement();
}

void MaternalGeneticCOperator::apply(const Eigen::MatrixXd& in, Eigen::MatrixXd& out) const {
    out.resize(dim_, in.cols());
    if (in.rows() != dim_) {
        out.setConstant(std::numeric_limits<double>::quiet_NaN());
        return;
    }
    const std::int64_t k = in.cols();
    if (k > 1 && N_ >= MG_OPERATOR_PARALLEL_ROWS && !omp_in_parallel() && omp_get_max_threads() > 1) {
        // A block of a large system: each column on one thread with its own
        // work arrays (the passes within a column then run on that thread
        // alone). Measured on a million animals this beats splitting every
        // pass of the whole block over the threads, whose random reads of a
        // block's rows and many short parallel regions cost more than reading
        // Ainv once per column, and groups of two columns a thread.
#pragma omp parallel for schedule(dynamic, 1)
        for (std::int64_t c = 0; c < k; ++c) apply_columns(in.data() + c * dim_, 1, out.data() + c * dim_);
        return;
    }
    apply_columns(in.data(), k, out.data());
}

void MaternalGeneticCOperator::apply(const Eigen::VectorXd& in, Eigen::VectorXd& out) const {
    out.resize(dim_);
    if (in.size() != dim_) {
        out.setConstant(std::numeric_limits<double>::quiet_NaN());
        return;
    }
    apply_columns(in.data(), 1, out.data());
}

void MaternalGeneticCOperator::weigh_records(const double* in, std::int64_t k, double* out) const {
    const std::int64_t p = p_, N = N_, dim = dim_, nobs = pack_.nobs;
    const DataPackRepeat1& pack = pack_;
    const double t = t_;
    std::vector<double>& f = mg_weighted_records;
    resize_work_vector(f, static_cast<std::size_t>(nobs * k));
    const std::int64_t chunks = (nobs + MG_RECORD_CHUNK - 1) / MG_RECORD_CHUNK;
    std::vector<double>& sums = mg_fixed_chunks;  // chunk, then fixed effect, then column
    sums.assign(static_cast<std::size_t>(chunks * p * k), 0.0);
    const std::int64_t n_dams = static_cast<std::int64_t>(dams_.size());
    std::vector<double>& dam_rows = mg_dam_rows;  // dam, then column
    resize_work_vector(dam_rows, static_cast<std::size_t>(n_dams * k));
#pragma omp parallel for schedule(static) if (n_dams >= MG_OPERATOR_PARALLEL_ROWS)
    for (std::int64_t t0 = 0; t0 < n_dams; t0 += MG_OPERATOR_TILE) {
        const std::int64_t t1 = std::min(n_dams, t0 + MG_OPERATOR_TILE);
        for (std::int64_t c = 0; c < k; ++c) {
            const double* maternal = in + c * dim + p + N;
            for (std::int64_t j = t0; j < t1; ++j)
                dam_rows[static_cast<std::size_t>(j * k + c)] = maternal[dams_[static_cast<std::size_t>(j)]];
        }
    }
#pragma omp parallel for schedule(static) if (nobs >= MG_OPERATOR_PARALLEL_ROWS)
    for (std::int64_t chunk = 0; chunk < chunks; ++chunk) {
        double* acc = sums.data() + chunk * p * k;
        const std::int64_t r1 = std::min(nobs, (chunk + 1) * MG_RECORD_CHUNK);
        for (std::int64_t r = chunk * MG_RECORD_CHUNK; r < r1; ++r) {
            const auto row = static_cast<std::int32_t>(r);
            const std::int32_t a = pack.rec_animal[static_cast<std::size_t>(r)];
            const std::int32_t slot = record_dam_[static_cast<std::size_t>(r)];
            const bool va = mg_position_valid(a, N);
            const double* dam = slot >= 0 ? &dam_rows[static_cast<std::size_t>(slot * k)] : nullptr;
            for (std::int64_t c = 0; c < k; ++c) {
                const double* x = in + c * dim;
                double fit = mg_row_times_column(pack.X, row, x);
                if (va) fit += x[p + a];
                if (dam) fit += dam[c];
                const double w = t * fit;
                f[static_cast<std::size_t>(r * k + c)] = w;
                for (MMEDesign::InnerIterator it(pack.X, row); it; ++it) acc[it.col() * k + c] += it.value() * w;
            }
        }
    }
    for (std::int64_t c = 0; c < k; ++c)
        for (std::int64_t j = 0; j < p; ++j) {
            double s = 0.0;
            for (std::int64_t chunk = 0; chunk < chunks; ++chunk) s += sums[static_cast<std::size_t>((chunk * p + j) * k + c)];
            out[c * dim + j] = s;
        }
}

void MaternalGeneticCOperator::apply_columns(const double* in, std::int64_t k, double* out) const {
    if (k == 0) return;
    const std::int64_t p = p_, N = N_, dim = dim_;
    // Every entry below is summed by one thread in a fixed order, so the
    // product does not depend on the thread count.
    const bool parallel = N >= MG_OPERATOR_PARALLEL_ROWS;
    weigh_records(in, k, out);
    const std::vector<double>& f = mg_weighted_records;
    const RepeatRecordLists& L = lists_;
    const double gaa = gaa_, gam = gam_, gmm = gmm_;
    // Each animal's records and dam records, then its two rows of G0^-1 (x) Ainv,
    // the block's columns side by side (a record's row of f and an animal's
    // row of G are each read once).
    const auto finish = [&](const auto& G) {
        const std::int64_t width = 2 * k;
#pragma omp parallel if (parallel)
        {
            std::vector<double> sums(static_cast<std::size_t>(width));
#pragma omp for schedule(static)
            for (std::int64_t t0 = 0; t0 < N; t0 += MG_OPERATOR_TILE) {
                const std::int64_t t1 = std::min(N, t0 + MG_OPERATOR_TILE);
                for (std::int64_t a = t0; a < t1; ++a) {
                    std::fill(sums.begin(), sums.end(), 0.0);
                    const auto add = [&](const std::vector<std::int64_t>& start, const std::vector<std::int32_t>& records,
                                         std::int64_t offset) {
                        for (std::int64_t i = start[static_cast<std::size_t>(a)]; i < start[static_cast<std::size_t>(a) + 1];
                             ++i) {
                            const double* fr = &f[static_cast<std::size_t>(records[static_cast<std::size_t>(i)] * k)];
                            for (std::int64_t c = 0; c < k; ++c) sums[static_cast<std::size_t>(offset + c)] += fr[c];
                        }
                    };
                    add(L.animal_start, L.animal_records, 0);
                    add(L.level_start, L.level_records, k);
                    const auto* g = &G[static_cast<std::size_t>(a * width)];
                    for (std::int64_t c = 0; c < k; ++c) {
                        const double g1 = static_cast<double>(g[c]), g2 = static_cast<double>(g[k + c]);
                        out[c * dim + p + a] = sums[static_cast<std::size_t>(c)] + (gaa * g1 + gam * g2);
                        out[c * dim + p + N + a] = sums[static_cast<std::size_t>(k + c)] + (gam * g1 + gmm * g2);
                    }
                }
            }
        }
    };
    if (Ainv_f_ != nullptr) {
        paired_effects_product(*Ainv_f_, in, p, N, dim, k, mg_float_rows);
        finish(mg_float_rows.G);
    } else {
        paired_effects_product(compressed_ ? *compressed_ : Ainv_, in, p, N, dim, k, mg_double_rows);
        finish(mg_double_rows.G);
    }
}

void MaternalGeneticCOperator::apply_block_inverse(std::int64_t a, double r1, double r2, double& z1,
                                                    double& z2) const {
    blocks_.apply(a, r1, r2, z1, z2);
}

void MaternalGeneticCOperator::build_fixed_couplings() {
    const std::int64_t p = p_, N = N_;
    const MMEDesign& X = pack_.X;
    fixed_start_.assign(static_cast<std::size_t>(N) + 1, 0);
    fixed_col_.clear();
    fixed_direct_.clear();
    fixed_maternal_.clear();
    recorded_.clear();
    if (p <= 0) return;
    // Each animal's two columns of C_fa as dense p-vectors while it is
    // visited, nonzero only on the fixed effects in `touched`.
    std::vector<double> direct(static_cast<std::size_t>(p), 0.0), maternal(static_cast<std::size_t>(p), 0.0);
    std::vector<char> seen(static_cast<std::size_t>(p), 0);
    std::vector<std::int32_t> touched;
    const double t = t_;
    const auto add = [&](const std::vector<std::int64_t>& start, const std::vector<std::int32_t>& records,
                         std::int64_t a, std::vector<double>& to) {
        for (std::int64_t i = start[static_cast<std::size_t>(a)]; i < start[static_cast<std::size_t>(a) + 1]; ++i)
            for (MMEDesign::InnerIterator it(X, records[static_cast<std::size_t>(i)]); it; ++it) {
                const auto f = static_cast<std::size_t>(it.col());
                to[f] += t * it.value();
                if (!seen[f]) {
                    seen[f] = 1;
                    touched.push_back(static_cast<std::int32_t>(it.col()));
                }
            }
    };
    for (std::int64_t a = 0; a < N; ++a) {
        touched.clear();
        add(lists_.animal_start, lists_.animal_records, a, direct);
        add(lists_.level_start, lists_.level_records, a, maternal);
        std::sort(touched.begin(), touched.end());
        for (const std::int32_t f : touched) {
            fixed_col_.push_back(f);
            fixed_direct_.push_back(direct[static_cast<std::size_t>(f)]);
            fixed_maternal_.push_back(maternal[static_cast<std::size_t>(f)]);
            direct[static_cast<std::size_t>(f)] = 0.0;
            maternal[static_cast<std::size_t>(f)] = 0.0;
            seen[static_cast<std::size_t>(f)] = 0;
        }
        fixed_start_[static_cast<std::size_t>(a) + 1] = static_cast<std::int64_t>(fixed_col_.size());
        if (!touched.empty()) recorded_.push_back(static_cast<std::int32_t>(a));
    }
}

void MaternalGeneticCOperator::build_schur_complement() {
    const std::int64_t p = p_, nobs = pack_.nobs;
    schur_ok_ = false;
    if (p <= 0 || p > MG_SCHUR_MAX_FIXED) return;
    const MMEDesign& X = pack_.X;
    const double t = t_;
    Eigen::MatrixXd S = Eigen::MatrixXd::Zero(p, p);
    for (std::int64_t r = 0; r < nobs; ++r) {
        const auto row = static_cast<Eigen::Index>(r);
        for (MMEDesign::InnerIterator i(X, row); i; ++i)
            for (MMEDesign::InnerIterator j(X, row); j; ++j) S(i.col(), j.col()) += t * i.value() * j.value();
    }
    // Less C_fa D^-1 C_af, one animal at a time, D_a^-1 as the preconditioner applies it.
    for (const std::int32_t a : recorded_) {
        double b11, b12, b21, b22;
        apply_block_inverse(a, 1.0, 0.0, b11, b21);
        apply_block_inverse(a, 0.0, 1.0, b12, b22);
        const std::int64_t e0 = fixed_start_[static_cast<std::size_t>(a)];
        const std::int64_t e1 = fixed_start_[static_cast<std::size_t>(a) + 1];
        for (std::int64_t i = e0; i < e1; ++i) {
            const double ui = fixed_direct_[static_cast<std::size_t>(i)];
            const double vi = fixed_maternal_[static_cast<std::size_t>(i)];
            for (std::int64_t j = e0; j < e1; ++j) {
                const double uj = fixed_direct_[static_cast<std::size_t>(j)];
                const double vj = fixed_maternal_[static_cast<std::size_t>(j)];
                S(fixed_col_[static_cast<std::size_t>(i)], fixed_col_[static_cast<std::size_t>(j)]) -=
                    ui * (b11 * uj + b12 * vj) + vi * (b21 * uj + b22 * vj);
            }
        }
    }
    schur_.compute(S);
    schur_ok_ = schur_.info() == Eigen::Success && schur_.matrixLLT().diagonal().allFinite() &&
                (schur_.matrixLLT().diagonal().array() > 0.0).all();
}

void MaternalGeneticCOperator::precondition(const Eigen::MatrixXd& R, Eigen::MatrixXd& Z) const {
    Z.resize(dim_, R.cols());
    if (R.rows() != dim_) {
        Z.setConstant(std::numeric_limits<double>::quiet_NaN());
        return;
    }
    const std::int64_t k = R.cols();
    const bool nested = omp_in_parallel() != 0;
    if (k > 1 && N_ >= MG_OPERATOR_PARALLEL_ROWS && !nested && omp_get_max_threads() > 1) {
        // As the product: a column a thread, each with its own work arrays.
#pragma omp parallel for schedule(dynamic, 1)
        for (std::int64_t c = 0; c < k; ++c) precondition_column(R.data() + c * dim_, Z.data() + c * dim_, false);
        return;
    }
    for (std::int64_t c = 0; c < k; ++c)
        precondition_column(R.data() + c * dim_, Z.data() + c * dim_, N_ >= MG_OPERATOR_PARALLEL_ROWS && !nested);
}

void MaternalGeneticCOperator::precondition_column(const double* r, double* z, bool parallel) const {
    const std::int64_t p = p_, N = N_;
    // The block LDL' of M: y = D^-1 r_a, z_f = S^-1 (r_f - C_fa y),
    // z_a = D^-1 (r_a - C_af z_f), with S = C_ff - C_fa D^-1 C_af: two passes
    // over the animals, C_fa and C_af from each animal's own entries. Every
    // entry is summed by one thread in a fixed order (C_fa y by chunks of
    // animals, then the chunks in order), so z does not depend on the thread
    // count. A column PCG has finished comes as zeros and stays so (found at
    // the first nonzero entry of any other column).
    if (std::find_if(r, r + dim_, [](double x) { return x != 0.0; }) == r + dim_) {
        std::fill(z, z + dim_, 0.0);
        return;
    }
    const bool coupled = schur_ok_;
    const std::int64_t chunks = (N + MG_ANIMAL_CHUNK - 1) / MG_ANIMAL_CHUNK;
    std::vector<double>& sums = mg_schur_chunks;  // the calling thread's, shared by the team
    if (coupled) resize_work_vector(sums, static_cast<std::size_t>(chunks * p));
#pragma omp parallel for schedule(static) if (parallel)
    for (std::int64_t chunk = 0; chunk < chunks; ++chunk) {
        double* acc = coupled ? sums.data() + chunk * p : nullptr;
        if (coupled) std::fill(acc, acc + p, 0.0);
        const std::int64_t a1 = std::min(N, (chunk + 1) * MG_ANIMAL_CHUNK);
        for (std::int64_t a = chunk * MG_ANIMAL_CHUNK; a < a1; ++a) {
            double& y1 = z[p + a];
            double& y2 = z[p + N + a];
            apply_block_inverse(a, r[p + a], r[p + N + a], y1, y2);
            if (!coupled) continue;
            for (std::int64_t e = fixed_start_[static_cast<std::size_t>(a)];
                 e < fixed_start_[static_cast<std::size_t>(a) + 1]; ++e)
                acc[fixed_col_[static_cast<std::size_t>(e)]] +=
                    fixed_direct_[static_cast<std::size_t>(e)] * y1 + fixed_maternal_[static_cast<std::size_t>(e)] * y2;
        }
    }
    if (!coupled) {
        for (std::int64_t f = 0; f < p; ++f) z[f] = r[f] / safe_diag_(f);
        return;
    }
    for (std::int64_t f = 0; f < p; ++f) {
        double s = 0.0;
        for (std::int64_t chunk = 0; chunk < chunks; ++chunk) s += sums[static_cast<std::size_t>(chunk * p + f)];
        z[f] = r[f] - s;
    }
    Eigen::Map<Eigen::VectorXd> zf(z, p);
    schur_.matrixL().solveInPlace(zf);
    schur_.matrixU().solveInPlace(zf);
    const auto n_recorded = static_cast<std::int64_t>(recorded_.size());
#pragma omp parallel for schedule(static) if (parallel)
    for (std::int64_t t0 = 0; t0 < n_recorded; t0 += MG_OPERATOR_TILE) {
        const std::int64_t t1 = std::min(n_recorded, t0 + MG_OPERATOR_TILE);
        for (std::int64_t j = t0; j < t1; ++j) {
            const std::int64_t a = recorded_[static_cast<std::size_t>(j)];
            double direct = r[p + a], maternal = r[p + N + a];
            for (std::int64_t e = fixed_start_[static_cast<std::size_t>(a)];
                 e < fixed_start_[static_cast<std::size_t>(a) + 1]; ++e) {
                const double x = z[fixed_col_[static_cast<std::size_t>(e)]];
                direct -= fixed_direct_[static_cast<std::size_t>(e)] * x;
                maternal -= fixed_maternal_[static_cast<std::size_t>(e)] * x;
            }
            apply_block_inverse(a, direct, maternal, z[p + a], z[p + N + a]);
        }
    }
}

}  // namespace quennix
