/*
 * Sets up and solves the mixed model equations of one trait whose records carry fixed effects, an
 * animal effect and the effect of a second factor, and evaluates the REML log-likelihood from the
 * solution. The unknowns are stacked as [b | a | c] with lengths p, N and N, and C is W'W/se2 plus
 * Ainv/sa2 on the animals and Ainv or the identity, over spe2, on the levels. An evaluation builds
 * C as a sparse matrix or as an operator, lets the solver factorize it, forms W'y/se2, solves and
 * takes the quadratic form from the residuals. The solver carries the state between calls: its
 * setup point records the variances C was built for, and later projections depend on it.
 */
#include "mme/mme_repeat_model.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <unordered_map>

#include "core/run_log.h"
#include "numerics/work_blocks.h"

namespace quennix {

namespace {

// A position outside 0..N-1 means the record has no such effect and is skipped. The products with
// W and W', the diagonal and the assembled C all use this one test, so they describe the same W.
bool rep_valid_pos(std::int32_t i, std::int32_t N) { return i >= 0 && i < N; }

// Checks sizes only; the positions inside the two record vectors are tested one by one where they
// are used. The sum p + 2N is taken in 64 bits because the unknowns are indexed with 32-bit
// integers afterwards.
bool rep_shapes_agree(const SpMat& Ainv, const DataPackRepeat1& pack) {
    const auto n = static_cast<std::size_t>(pack.nobs);
    return Ainv.rows() == pack.N && Ainv.cols() == pack.N && pack.X.rows() == pack.nobs && pack.X.cols() == pack.p &&
           pack.y.size() == pack.nobs && pack.rec_animal.size() == n && pack.rec_level.size() == n &&
           static_cast<std::int64_t>(pack.p) + 2 * static_cast<std::int64_t>(pack.N) <= INT32_MAX;
}

// f = W s (nobs entries) for s = [b | a | c].
Eigen::VectorXd rep_W_times(const DataPackRepeat1& pack, const Eigen::VectorXd& s) {
    // With p = 2 and N = 3, a record on animal 1 and level 0 adds s(3) and s(5) to its fixed part.
    const std::int32_t p = pack.p, N = pack.N;
    Eigen::VectorXd f = pack.X * s.head(p);
    for (std::int32_t r = 0; r < pack.nobs; ++r) {
        const std::int32_t a = pack.rec_animal[static_cast<std::size_t>(r)];
        const std::int32_t l = pack.rec_level[static_cast<std::size_t>(r)];
        if (rep_valid_pos(a, N)) f(r) += s(p + a);
        if (rep_valid_pos(l, N)) f(r) += s(p + N + l);
    }
    return f;
}

// Records from which one product with C spreads its pass over the records
// across the threads.
constexpr std::int32_t REP_PARALLEL_RECORDS = 20000;

// Counting sort of the records by position, giving for each j the range start[j]..start[j+1] in
// records. For pos = {1, 0, 1, -1} and N = 3 the counts {0, 1, 2, 0} become start = {0, 1, 3, 3}
// and records = {1, 0, 2}; the last record is in no list and position 2 has an empty one.
void rep_fill_lists(const std::vector<std::int32_t>& pos, std::int32_t N, std::vector<std::int64_t>& start,
                    std::vector<std::int32_t>& records) {
    start.assign(static_cast<std::size_t>(N) + 1, 0);
    for (const std::int32_t i : pos)
        if (rep_valid_pos(i, N)) ++start[static_cast<std::size_t>(i) + 1];
    for (std::size_t j = 0; j < static_cast<std::size_t>(N); ++j) start[j + 1] += start[j];
    records.assign(static_cast<std::size_t>(start.back()), 0);
    // Write cursors are a copy, so start itself stays intact. Going through the records in
    // ascending order keeps each list ascending, which the threaded product needs to add in the
    // same order as the serial one.
    std::vector<std::int64_t> next(start.begin(), start.end() - 1);
    for (std::size_t r = 0; r < pos.size(); ++r)
        if (rep_valid_pos(pos[r], N)) records[static_cast<std::size_t>(next[static_cast<std::size_t>(pos[r])]++)] =
            static_cast<std::int32_t>(r);
}

// Record r's row of W times x: its fixed effects, then its animal and level.
double rep_record_fit(const DataPackRepeat1& pack, const Eigen::VectorXd& x, std::int32_t r, std::int32_t a,
                      std::int32_t l, std::int32_t p, std::int32_t N) {
    double f = 0.0;
    for (SpMatRow::InnerIterator it(pack.X, r); it; ++it) f += it.value() * x(it.col());
    if (rep_valid_pos(a, N)) f += x(p + a);
    if (rep_valid_pos(l, N)) f += x(p + N + l);
    return f;
}

// Matrix-free path: hands the solver a function for C x and the diagonal of C instead of the
// matrix. The operator refers to Ainv and pack, so both must outlive the solver's use of it. The
// variances are divisors and must not be zero.
bool rep_operator_and_factorize(const SpMat& Ainv, const DataPackRepeat1& pack, const ParamsRepeat1& params,
                            CSolver& solver, bool with_logdet) {
    const std::int32_t p = pack.p, N = pack.N;
    const double t = 1.0 / params.se2, u = 1.0 / params.sa2, v = 1.0 / params.spe2;
    const bool uses_A = pack.level_uses_A;
    // Diagonal of C, collected without forming C. A record's incidence on its animal and level is
    // 1, so with t = 0.5 three records on an animal give 1.5, to which u times the Ainv diagonal
    // is added.
    Eigen::VectorXd d = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(p) + 2 * static_cast<Eigen::Index>(N));
    for (std::int32_t r = 0; r < pack.nobs; ++r) {
        for (SpMatRow::InnerIterator it(pack.X, r); it; ++it) d(it.col()) += it.value() * it.value() * t;
        const std::int32_t a = pack.rec_animal[static_cast<std::size_t>(r)];
        const std::int32_t l = pack.rec_level[static_cast<std::size_t>(r)];
        if (rep_valid_pos(a, N)) d(p + a) += t;
        if (rep_valid_pos(l, N)) d(p + N + l) += t;
    }
    const Eigen::VectorXd ainv_diag = sparse_diag_vector(Ainv);
    d.segment(p, N) += u * ainv_diag;
    if (uses_A) d.segment(p + N, N) += v * ainv_diag;
    else d.segment(p + N, N).array() += v;
    const SpMatF* Af = solver.float32_copy_for(Ainv);
    // Held by a shared pointer, so copies of the operator use one set of lists, which lives as
    // long as the last copy.
    const auto lists = std::make_shared<const RepeatRecordLists>(record_lists_repeat_uni(pack));
    VectorOperator op = [&Ainv, Af, &pack, lists, p, N, t, u, v, uses_A](const Eigen::VectorXd& x,
                                                                         Eigen::VectorXd& out) {
        // Clears out before x is read, so the two must be different vectors.
        out = Eigen::VectorXd::Zero(x.size());
        // A call from inside a parallel region stays serial, as the threads are already busy with
        // other columns; with few records the cost of starting threads would outweigh the gain.
        if (omp_in_parallel() || pack.nobs < REP_PARALLEL_RECORDS || omp_get_max_threads() < 2) {
            // W' W x / se2 in one pass over the records, with the sums of
            // W' (t W x) taken in the same order (record by record).
            for (std::int32_t r = 0; r < pack.nobs; ++r) {
                const std::int32_t a = pack.rec_animal[static_cast<std::size_t>(r)];
                const std::int32_t l = pack.rec_level[static_cast<std::size_t>(r)];
                const bool va = rep_valid_pos(a, N), vl = rep_valid_pos(l, N);
                const double w = t * rep_record_fit(pack, x, r, a, l, p, N);
                for (SpMatRow::InnerIterator it(pack.X, r); it; ++it) out(it.col()) += it.value() * w;
                if (va) out(p + a) += w;
                if (vl) out(p + N + l) += w;
            }
        } else {
            // The same sums on the threads: t W x record by record, then each
            // unknown's records summed by one thread in record order.
            Eigen::VectorXd w(pack.nobs);
#pragma omp parallel for schedule(static)
            for (std::int32_t r = 0; r < pack.nobs; ++r)
                w(r) = t * rep_record_fit(pack, x, r, pack.rec_animal[static_cast<std::size_t>(r)],
                                          pack.rec_level[static_cast<std::size_t>(r)], p, N);
#pragma omp parallel for schedule(dynamic, 1)
            // Each column scans all of X and keeps only its own entries, so one thread alone
            // writes out(c) and no sums need merging. The price is p passes over the nonzeros of
            // X.
            for (std::int32_t c = 0; c < p; ++c) {
                double sum = 0.0;
                for (std::int32_t r = 0; r < pack.nobs; ++r)
                    for (SpMatRow::InnerIterator it(pack.X, r); it; ++it)
                        if (it.col() == c) sum += it.value() * w(r);
                out(c) = sum;
            }
            const RepeatRecordLists& L = *lists;
#pragma omp parallel for schedule(static)
            // Every j writes its own two entries, so the threads never share a target; an empty
            // list gives zero.
            for (std::int32_t j = 0; j < N; ++j) {
                double sa = 0.0, sl = 0.0;
                for (std::int64_t k = L.animal_start[j]; k < L.animal_start[j + 1]; ++k)
                    sa += w(L.animal_records[static_cast<std::size_t>(k)]);
                for (std::int64_t k = L.level_start[j]; k < L.level_start[j + 1]; ++k)
                    sl += w(L.level_records[static_cast<std::size_t>(k)]);
                out(p + j) = sa;
                out(p + N + j) = sl;
            }
        }
        // The products with Ainv through per-thread scratch: the block solves
        // call this on every thread for every column.
        thread_local Eigen::VectorXd segment, s;
        segment = x.segment(p, N);
        symmetric_sparse_matvec(Ainv, Af, segment, s);
        out.segment(p, N) += u * s;
        // The level block is either the same Ainv, scaled by v, or the identity, which needs no
        // sparse product.
        if (uses_A) {
            segment = x.segment(p + N, N);
            symmetric_sparse_matvec(Ainv, Af, segment, s);
            out.segment(p + N, N) += v * s;
        } else {
            out.segment(p + N, N) += v * x.segment(p + N, N);
        }
    };
    return solver.factorize_operator(p + 2 * N, std::move(op), d, with_logdet);
}

}  // namespace

RepeatRecordLists record_lists_repeat_uni(const DataPackRepeat1& pack) {
    RepeatRecordLists L;
    rep_fill_lists(pack.rec_animal, pack.N, L.animal_start, L.animal_records);
    rep_fill_lists(pack.rec_level, pack.N, L.level_start, L.level_records);
    return L;
}

// The order sa2, spe2, se2 is the key under which a setup is stored and later looked up, so both
// sides must take it from here.
std::vector<double> repeat1_point(const ParamsRepeat1& params) { return {params.sa2, params.spe2, params.se2}; }

ParamsRepeat1 enforce_pd_params_repeat1(ParamsRepeat1 params, double frac, double var_y) {
    const double floor_e = std::max(var_y, 1e-12) * frac, floor_g = 0.1 * floor_e;
    // std::max keeps a NaN first argument as it is; write the comparison so NaN stays.
    const auto raise = [](double x, double f) { return x < f ? f : x; };
    params.se2 = raise(params.se2, floor_e);
    params.sa2 = raise(params.sa2, floor_g);
    params.spe2 = raise(params.spe2, floor_g);
    // A comparison with NaN is false, so a NaN kept by raise ends up here as ok = false.
    params.ok = params.sa2 > 0.0 && params.spe2 > 0.0 && params.se2 > 0.0;
    return params;
}

// Starting values from a one-way analysis of variance on the levels of the second factor: the
// between-level component is split into sa2 and spe2, and the within-level mean square gives se2.
ParamsRepeat1 init_params_repeat1(const DataPackRepeat1& pack, Logger& log) {
    const double Vy = std::max(pack.var_y, 1e-12);
    ParamsRepeat1 params;
    params.ok = true;
    const auto L = static_cast<double>(pack.used_levels.size());
    // With one level the divisor L - 1 below would be zero, so fixed shares of Vy are used: 0.2,
    // 0.1 and 0.7.
    if (pack.nobs <= 1 || pack.used_levels.size() <= 1) {
        params.sa2 = 0.2 * Vy;
        params.spe2 = 0.1 * Vy;
        params.se2 = 0.7 * Vy;
        return params;
    }
    const std::int32_t N = pack.N;
    std::vector<double> sum(static_cast<std::size_t>(N), 0.0), sumsq(static_cast<std::size_t>(N), 0.0);
    double total = 0.0;
    for (std::int32_t r = 0; r < pack.nobs; ++r) {
        const double y = pack.y(r);
        total += y;
        const std::int32_t l = pack.rec_level[static_cast<std::size_t>(r)];
        if (!rep_valid_pos(l, N)) continue;
        sum[static_cast<std::size_t>(l)] += y;
        sumsq[static_cast<std::size_t>(l)] += y * y;
    }
    const double c = total / pack.nobs;
    double sm = 0.0, sm2 = 0.0, ssw = 0.0, ssb = 0.0;
    for (std::int32_t l : pack.used_levels) {
        const double m = pack.level_nrec[static_cast<std::size_t>(l)];
        if (!(m > 0.0)) continue;
        const double mean = sum[static_cast<std::size_t>(l)] / m;
        sm += m;
        sm2 += m * m;
        // Within-level sum of squares from the running sums, without a second pass over the
        // records.
        ssw += sumsq[static_cast<std::size_t>(l)] - m * mean * mean;
        ssb += m * (mean - c) * (mean - c);
    }
    // Effective number of records per level. Levels with 3 and 1 records give (4 - 10/4) / 1 =
    // 1.5; with m records on every level it is exactly m.
    const double k0 = (sm - sm2 / std::max(sm, 1.0)) / (L - 1.0);
    // With one record per level there are no within-level degrees of freedom; the divisor 1 avoids
    // dividing by zero.
    const double G = pack.nobs - L > 0.0 ? pack.nobs - L : 1.0;
    const double msw = ssw / G;
    const double s2 = (ssb / (L - 1.0) - msw) / k0;
    // A negative estimate, possible when levels differ less than their records do, counts as zero,
    // and so does one divided by a vanishing k0.
    const double e = k0 > 1e-12 ? std::max(s2, 0.0) : 0.0;
    // Records per level as a real ratio: 3 records on 2 levels is 1.5.
    const double per_level = pack.nobs / L;
    const double g = per_level >= 1.5 ? 0.4 : 0.2;
    // At least 0.15 Vy is shared out, so neither component starts near zero when the estimate is
    // zero. With base = 1 and 1.5 records per level, sa2 starts at 0.6 and spe2 at 0.4.
    const double base = std::max(0.15 * Vy, e);
    params.sa2 = std::max((1.0 - g) * base, 1e-12);
    params.spe2 = std::max(g * base, 1e-12);
    params.se2 = std::max(msw, 0.5 * Vy);
    if (!(params.se2 > 1e-12)) params.se2 = 1e-12;
    const double s = params.sa2 + params.spe2 + params.se2;
    // Scales an oversized start back to a total of Vy while keeping the ratios. For Vy = 1 the
    // values 1.2, 0.8 and 0.5 sum to 2.5 and become 0.48, 0.32 and 0.2.
    if (s > 2.0 * Vy && s > 0.0) {
        params.sa2 *= Vy / s;
        params.spe2 *= Vy / s;
        params.se2 *= Vy / s;
    }
    log << "Initial " << pack.second_name << " model parameters:\n"
        << "  avg records/" << pack.second_name << " level = " << per_level << "\n"
        << "  sa2=" << params.sa2 << ", spe2=" << params.spe2 << ", se2=" << params.se2 << "\n";
    return params;
}

// Assembles both triangles of C from the inverse variances t, u and v. A zero factor drops its
// part entirely, so t = 0, u = 1, v = 0 leaves just Ainv in the animal block.
SpMat assemble_C_repeat_uni(const SpMat& Ainv, const DataPackRepeat1& pack, double t, double u, double v) {
    const std::int32_t p = pack.p, N = pack.N;
    const std::int64_t dim = static_cast<std::int64_t>(p) + 2 * static_cast<std::int64_t>(N);
    using Triplet = Eigen::Triplet<double, int>;
    // Sums X'X per cell before any triplet is made, so its share of the triplets is bounded by the
    // distinct cells and not by the records. The key holds the row in the upper 32 bits and the
    // column in the lower.
    std::unordered_map<std::uint64_t, double> xtx;
    std::vector<Triplet> triplets;
    if (t != 0.0) {
        xtx.reserve(static_cast<std::size_t>(4 * pack.X.nonZeros() + 1024));
        for (std::int32_t r = 0; r < pack.nobs; ++r)
            for (SpMatRow::InnerIterator i(pack.X, r); i; ++i)
                for (SpMatRow::InnerIterator j(pack.X, r); j; ++j) {
                    const double x = (t * i.value()) * j.value();
                    if (x != 0.0)
                        xtx[(static_cast<std::uint64_t>(i.col()) << 32) | static_cast<std::uint32_t>(j.col())] += x;
                }
    }
    // The records' incidences (at most 4 nnz(X) + 5 per record), then the two random blocks.
    triplets.reserve(xtx.size() + 4 * static_cast<std::size_t>(pack.X.nonZeros()) +
                     5 * static_cast<std::size_t>(pack.nobs) + 2 * static_cast<std::size_t>(Ainv.nonZeros()) +
                     static_cast<std::size_t>(N));
    for (const auto& [key, total] : xtx)
        if (total != 0.0) triplets.emplace_back(static_cast<int>(key >> 32), static_cast<int>(key & 0xffffffffu), total);
    if (t != 0.0)
        for (std::int32_t r = 0; r < pack.nobs; ++r) {
            const std::int32_t a = pack.rec_animal[static_cast<std::size_t>(r)];
            const std::int32_t l = pack.rec_level[static_cast<std::size_t>(r)];
            // These indices may be meaningless for a record without an animal or level; they are
            // used only behind va and vl.
            const int j = p + a, k = p + N + l;
            const bool va = rep_valid_pos(a, N), vl = rep_valid_pos(l, N);
            for (SpMatRow::InnerIterator it(pack.X, r); it; ++it) {
                const int q = static_cast<int>(it.col());
                if (va) {
                    triplets.emplace_back(q, j, t * it.value());
                    triplets.emplace_back(j, q, t * it.value());
                }
                if (vl) {
                    triplets.emplace_back(q, k, t * it.value());
                    triplets.emplace_back(k, q, t * it.value());
                }
            }
            if (va) triplets.emplace_back(j, j, t);
            if (vl) triplets.emplace_back(k, k, t);
            // A record with both effects also couples its animal to its level, once in each
            // triangle.
            if (va && vl) {
                triplets.emplace_back(j, k, t);
                triplets.emplace_back(k, j, t);
            }
        }
    // Entries are copied as stored, so Ainv must hold both triangles for C to be complete.
    for (Eigen::Index c = 0; c < Ainv.outerSize(); ++c)
        for (SpMat::InnerIterator it(Ainv, c); it; ++it) {
            const int r = static_cast<int>(it.row()), s = static_cast<int>(c);
            if (u != 0.0) triplets.emplace_back(p + r, p + s, u * it.value());
            if (v != 0.0 && pack.level_uses_A) triplets.emplace_back(p + N + r, p + N + s, v * it.value());
        }
    // Covers all N levels, also those without records, whose rows would otherwise be empty.
    if (v != 0.0 && !pack.level_uses_A)
        for (std::int32_t l = 0; l < N; ++l) triplets.emplace_back(p + N + l, p + N + l, v);
    SpMat C(dim, dim);
    // Eigen adds up triplets that fall on the same cell. The sums over records rely on this: two
    // records on one animal give two entries t, hence 2t.
    C.setFromTriplets(triplets.begin(), triplets.end());
    C.makeCompressed();
    return C;
}

bool build_C_and_factorize_repeat_uni(const SpMat& Ainv, const DataPackRepeat1& pack, const ParamsRepeat1& params,
                                      CSolver& solver, bool with_logdet) {
    // Forgets the previous setup first, so a failure on the way out cannot leave the solver marked
    // as ready for old variances.
    solver.setup_point.clear();
    solver.assemble_C = nullptr;
    if (!rep_shapes_agree(Ainv, pack)) {
        solver.ok = false;
        return false;
    }
    const double t = 1.0 / params.se2, u = 1.0 / params.sa2, v = 1.0 / params.spe2;
    const bool pcg = solver.backend == MME_BACKEND_PCG;
    const bool ok = pcg ? rep_operator_and_factorize(Ainv, pack, params, solver, with_logdet)
                        : solver.factorize(assemble_C_repeat_uni(Ainv, pack, t, u, v));
    if (!ok) return false;
    // Recorded only after a successful factorization; apply_P_repeat_uni checks against this
    // point.
    solver.setup_point = repeat1_point(params);
    // Both backends: the fixed-effect report's Wald tests assemble C again.
    solver.assemble_C = [&Ainv, &pack, t, u, v] { return assemble_C_repeat_uni(Ainv, pack, t, u, v); };
    return true;
}

// Computes out = W'v for v with one entry per record. The vector out is cleared before v is read,
// so they must not be the same object.
void Wt_times_vec_repeat_uni(const DataPackRepeat1& pack, const Eigen::VectorXd& v, Eigen::VectorXd& out) {
    const std::int32_t p = pack.p, N = pack.N;
    out = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(p) + 2 * static_cast<Eigen::Index>(N));
    out.head(p) = pack.X.transpose() * v;
    for (std::int32_t r = 0; r < pack.nobs; ++r) {
        const std::int32_t a = pack.rec_animal[static_cast<std::size_t>(r)];
        const std::int32_t l = pack.rec_level[static_cast<std::size_t>(r)];
        if (rep_valid_pos(a, N)) out(p + a) += v(r);
        if (rep_valid_pos(l, N)) out(p + N + l) += v(r);
    }
}

bool repeat_pack_shapes_agree(const SpMat& Ainv, const DataPackRepeat1& pack) { return rep_shapes_agree(Ainv, pack); }

void W_times_vec_repeat_uni(const DataPackRepeat1& pack, const Eigen::VectorXd& s, Eigen::VectorXd& out) {
    out = rep_W_times(pack, s);
}

// Column j of the result is W' times column j of V. The zeroing after the resize is needed because
// the record loop adds to what is there.
Eigen::MatrixXd Wt_times_block_repeat_uni(const DataPackRepeat1& pack, const Eigen::MatrixXd& V) {
    const std::int32_t p = pack.p, N = pack.N;
    Eigen::MatrixXd out;
    resize_work_block(out, static_cast<Eigen::Index>(p) + 2 * static_cast<Eigen::Index>(N), V.cols());
    out.setZero();
    out.topRows(p) = pack.X.transpose() * V;
    for (std::int32_t r = 0; r < pack.nobs; ++r) {
        const std::int32_t a = pack.rec_animal[static_cast<std::size_t>(r)];
        const std::int32_t l = pack.rec_level[static_cast<std::size_t>(r)];
        if (rep_valid_pos(a, N)) out.row(p + a) += V.row(r);
        if (rep_valid_pos(l, N)) out.row(p + N + l) += V.row(r);
    }
    return out;
}

// The block form of W s: one column of fitted values per column of S, with rows of S in the order
// [b | a | c].
Eigen::MatrixXd W_times_block_repeat_uni(const DataPackRepeat1& pack, const Eigen::MatrixXd& S) {
    const std::int32_t p = pack.p, N = pack.N;
    Eigen::MatrixXd F = pack.X * S.topRows(p);
    for (std::int32_t r = 0; r < pack.nobs; ++r) {
        const std::int32_t a = pack.rec_animal[static_cast<std::size_t>(r)];
        const std::int32_t l = pack.rec_level[static_cast<std::size_t>(r)];
        if (rep_valid_pos(a, N)) F.row(r) += S.row(p + a);
        if (rep_valid_pos(l, N)) F.row(r) += S.row(p + N + l);
    }
    return F;
}

// Computes -2 logL as log|R| + log|C| + log|G| + y'Py. Any failed step returns early, before
// res.ok is assigned.
EvalResRepeat1 eval_reml_repeat_uni(const SpMat& Ainv, const DataPackRepeat1& pack, const ParamsRepeat1& params,
                                    CSolver& solver, bool need_Py) {
    EvalResRepeat1 res;
    if (!build_C_and_factorize_repeat_uni(Ainv, pack, params, solver, true)) return res;
    res.logdetR = pack.nobs * std::log(params.se2);
    Eigen::VectorXd rhs, s;
    Wt_times_vec_repeat_uni(pack, pack.y / params.se2, rhs);
    if (!solver.solve(rhs, s)) return res;
    // y'Py as the minimum of the MME objective, e'e/se2 + a'Ainv a/sa2 + c'G2 c:
    // an iterative solution's error enters to second order, not through the
    // cancellation of y'y/se2 - s'rhs when y has a large mean.
    const std::int32_t p = pack.p, N = pack.N;
    const Eigen::VectorXd e = pack.y - rep_W_times(pack, s);
    const Eigen::VectorXd a = s.segment(p, N), c = s.segment(p + N, N);
    Eigen::VectorXd Aa, Ac;
    symmetric_sparse_matvec(Ainv, nullptr, a, Aa);
    // Without relationships between the levels their quadratic form is plain c'c; otherwise it
    // needs the product with Ainv.
    double c_quad = c.squaredNorm();
    if (pack.level_uses_A) {
        symmetric_sparse_matvec(Ainv, nullptr, c, Ac);
        c_quad = c.dot(Ac);
    }
    res.yPy = e.squaredNorm() / params.se2 + a.dot(Aa) / params.sa2 + c_quad / params.spe2;
    // The log-determinant of the relationship matrix is left out, as it does not depend on the
    // variances. Values of logL are therefore comparable between parameters for the same Ainv, not
    // between different ones.
    res.logdetG = N * (std::log(params.sa2) + std::log(params.spe2));
    const double logL = -0.5 * (res.logdetR + solver.logdet + res.logdetG + res.yPy);
    // An infinite or NaN term, for instance from the log-determinant, is caught here and never
    // reaches res.logL.
    if (!std::isfinite(logL)) return res;
    res.logL = logL;
    // Py takes a second solve, but with the factorization already at hand.
    res.ok = need_Py ? apply_P_repeat_uni(pack, params, solver, pack.y, res.Py) : true;
    return res;
}

// Applies P without forming it: with r = v/se2, Pv = r - W C^-1 W'r / se2. It builds nothing
// itself, so C must have been factorized at these same variances before. The output is written
// last, so out may be the same vector as v.
bool apply_P_repeat_uni(const DataPackRepeat1& pack, const ParamsRepeat1& params, CSolver& solver,
                        const Eigen::VectorXd& v, Eigen::VectorXd& out) {
    if (!solver.set_up_at(repeat1_point(params))) return false;
    const Eigen::VectorXd r = v / params.se2;
    Eigen::VectorXd rhs, s;
    Wt_times_vec_repeat_uni(pack, r, rhs);
    if (!solver.solve(rhs, s)) return false;
    out = r - rep_W_times(pack, s) / params.se2;
    return true;
}

// Multiplies v by the derivative of V with respect to one variance: k = 2 is the residual, where
// it is the identity, k = 1 the second factor, and other values the animals. Since out is cleared
// first, v must be another vector.
bool apply_dV_repeat_uni(const SparseInverseSolver& Asolver, const DataPackRepeat1& pack, const Eigen::VectorXd& v,
                         int k, Eigen::VectorXd& out) {
    out = Eigen::VectorXd::Zero(pack.nobs);
    if (k == 2) {
        out = v;
        return true;
    }
    const std::vector<std::int32_t>& pos = k == 1 ? pack.rec_level : pack.rec_animal;
    const std::int32_t N = pack.N;
    // Sums v over the records of each position. With unrelated levels {0, 0, 1} and v = {1, 2, 5}
    // this gives {3, 5}, and spreading it back yields {3, 3, 5}.
    Eigen::VectorXd t = Eigen::VectorXd::Zero(N);
    for (std::int32_t r = 0; r < pack.nobs; ++r)
        if (rep_valid_pos(pos[static_cast<std::size_t>(r)], N)) t(pos[static_cast<std::size_t>(r)]) += v(r);
    Eigen::VectorXd u;
    // Unrelated levels have the identity as covariance, so the sums pass straight through;
    // otherwise a solve with Ainv stands in for multiplying by its dense inverse.
    if (k == 1 && !pack.level_uses_A) u = std::move(t);
    else if (!Asolver.solve(t, u)) return false;
    // Records without a valid position keep the zero set at the start.
    for (std::int32_t r = 0; r < pack.nobs; ++r)
        if (rep_valid_pos(pos[static_cast<std::size_t>(r)], N)) out(r) = u(pos[static_cast<std::size_t>(r)]);
    return true;
}

}  // namespace quennix
