/*
 * Converts the test-day data to sparse form and sets a solver up with the coefficient matrix C at
 * given covariances and residual variances. The unknowns are stacked as p fixed effects, then N
 * genetic values for each of the b coefficients, then N PE values for each coefficient, and every
 * routine here relies on that layout. The PCG backend receives a product with C and its diagonal,
 * while otherwise C is assembled, either afresh or on a kept pattern. One walk over the terms of C
 * defines its pattern, its values and the stored places, so these agree.
 */
#include "testday/sparse_rr_model.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <tuple>

namespace quennix {

namespace {

// Everything the operator x -> C x reads, held by value where it changes with
// the parameters and by reference where it lives as long as the run.
struct TestDayCOperator {
    // The three pointers are not owned. The solver keeps this operator inside its closures, so the
    // data and Ainv must outlive its use.
    const SparseTestDayRRData* d = nullptr;
    const SpMat* Ainv = nullptr;
    const SpMatF* Ainv_f = nullptr;
    Eigen::VectorXd w;
    Eigen::MatrixXd Ka_inv, Kpe_inv;

    // Gets C x as W' (w * (W x)) plus the two covariance terms, so C itself is never formed.
    // Wt_times_vec_test_day_rr resets out, which is why the covariance terms are added after it.
    void apply(const Eigen::VectorXd& x, Eigen::VectorXd& out) const {
        const Eigen::Index p = d->n_fixed, N = d->n_ids, b = d->n_coef;
        const Eigen::VectorXd beta = x.head(p);
        const Eigen::Map<const Eigen::MatrixXd> Ua(x.data() + p, N, b);
        const Eigen::Map<const Eigen::MatrixXd> Upe(x.data() + p + N * b, N, b);
        Eigen::VectorXd t;
        W_times_sol_test_day_rr(*d, beta, Ua, Upe, t);
        t.array() *= w.array();
        Wt_times_vec_test_day_rr(*d, t, out);
        // Combining the columns with Ka^-1 first leaves b products with Ainv, where going through
        // the blocks of C one by one would take b * b.
        const Eigen::MatrixXd S = Ua * Ka_inv;  // column k: sum_l Ka^-1(k, l) Ua column l
        Eigen::VectorXd col;
        for (Eigen::Index k = 0; k < b; ++k) {
            symmetric_sparse_matvec(*Ainv, Ainv_f, S.col(k), col);
            out.segment(p + k * N, N) += col;
        }
        // PE values are independent between IDs, so their term mixes coefficients within a row and
        // needs no Ainv.
        Eigen::Map<Eigen::MatrixXd>(out.data() + p + N * b, N, b) += Upe * Kpe_inv;
    }
};

// Collects the diagonal of C without assembling it, for use as the PCG preconditioner. It has to
// match the operator's terms: a record with w = 0.5 and Phi(i, k) = 2 adds 0.5 * 4 = 2 to both the
// genetic and the PE place of its ID.
Eigen::VectorXd jacobi_diagonal(const SpMat& Ainv, const SparseTestDayRRData& d, const Eigen::MatrixXd& Ka_inv,
                                const Eigen::MatrixXd& Kpe_inv, const Eigen::VectorXd& w) {
    const Eigen::Index p = d.n_fixed, N = d.n_ids, b = d.n_coef;
    Eigen::VectorXd diag = Eigen::VectorXd::Zero(p + 2 * N * b);
    for (int i = 0; i < d.n_records; ++i) {
        for (SpMatRow::InnerIterator it(d.X, i); it; ++it) diag[it.col()] += it.value() * it.value() * w[i];
        const int a = d.record_id[static_cast<std::size_t>(i)];
        // A record without a valid ID still informs the fixed effects, but has no genetic or PE
        // place to add to.
        if (!rr_valid_id(a, d.n_ids)) continue;
        for (Eigen::Index k = 0; k < b; ++k) {
            const double v = d.Phi(i, k) * d.Phi(i, k) * w[i];
            diag[p + k * N + a] += v;
            diag[p + N * b + k * N + a] += v;
        }
    }
    const Eigen::VectorXd ainv_diag = sparse_diag_vector(Ainv);
    for (Eigen::Index k = 0; k < b; ++k) {
        diag.segment(p + k * N, N) += Ka_inv(k, k) * ainv_diag;
        diag.segment(p + N * b + k * N, N).array() += Kpe_inv(k, k);
    }
    return diag;
}

// Lays the point out as Ka by columns, Kpe by columns, then the residual variances: 4 + 4 + 3 = 11
// numbers for b = 2 and three classes.
std::vector<double> setup_point_of(const Eigen::MatrixXd& Ka, const Eigen::MatrixXd& Kpe,
                                   const Eigen::VectorXd& resid) {
    std::vector<double> point(Ka.data(), Ka.data() + Ka.size());
    point.insert(point.end(), Kpe.data(), Kpe.data() + Kpe.size());
    point.insert(point.end(), resid.data(), resid.data() + resid.size());
    return point;
}

}  // namespace

// Computed in 64 bits, so that the product cannot wrap before a caller compares or narrows it.
// With 5 fixed effects, 1000000 IDs and 3 coefficients it is 6000005.
std::int64_t test_day_rr_mme_dimension(const SparseTestDayRRData& d) {
    return std::int64_t{d.n_fixed} + 2 * std::int64_t{d.n_ids} * std::int64_t{d.n_coef};
}

SparseTestDayRRData make_sparse_test_day_rr_data(const DenseTestDayRRData& data) {
    // The sizes are checked before any cast to int. The IDs and records may each fit while the
    // unknowns do not: 400000000 IDs with 3 coefficients already give 2400000000.
    const std::int64_t dim = std::int64_t{data.n_fixed} + 2 * data.n_ids * std::int64_t{data.n_coef};
    if (data.n_records > INT_MAX || data.n_ids > INT_MAX || dim > INT_MAX)
        throw std::runtime_error("The test-day mixed-model equations have " + std::to_string(dim) + " unknowns and " +
                                 std::to_string(data.n_records) +
                                 " records; the sparse solvers index at most 2147483647.");
    SparseTestDayRRData d;
    d.n_ids = static_cast<int>(data.n_ids);
    d.n_records = static_cast<int>(data.n_records);
    d.n_fixed = data.n_fixed;
    d.n_coef = data.n_coef;
    d.n_classes = data.n_classes;
    d.y = data.y;
    d.Phi = data.Phi;
    d.record_class = data.record_class;
    d.record_id.resize(static_cast<std::size_t>(data.n_records));
    for (std::size_t i = 0; i < d.record_id.size(); ++i) {
        const std::int64_t a = data.record_kin_index[i];
        // An index out of range becomes -1, so that later loops can pass over such records with a
        // single rr_valid_id test.
        d.record_id[i] = (a >= 0 && a < data.n_ids) ? static_cast<int>(a) : -1;
    }
    d.fixed_names = data.fixed_names;
    // The dense X is used when its shape matches the counts; otherwise X_sparse is taken over as
    // it stands.
    if (data.X.rows() == data.n_records && data.X.cols() == data.n_fixed) {
        std::vector<Eigen::Triplet<double, int>> triplets;
        triplets.reserve(static_cast<std::size_t>(data.n_records) *
                         static_cast<std::size_t>(std::max(data.n_fixed, 1)));
        for (Eigen::Index i = 0; i < data.X.rows(); ++i)
            for (Eigen::Index j = 0; j < data.X.cols(); ++j) {
                const double x = data.X(i, j);
                // A NaN in the dense X is left out just like a zero, and so counts as zero in
                // every later product.
                if (x != 0.0 && !std::isnan(x))
                    triplets.emplace_back(static_cast<int>(i), static_cast<int>(j), x);
            }
        d.X.resize(d.n_records, d.n_fixed);
        d.X.setFromTriplets(triplets.begin(), triplets.end());
    } else {
        d.X = data.X_sparse;
    }
    d.X.makeCompressed();
    return d;
}

// Computes W' v by scattering each record to its places. Genetic and PE effects share Phi, so both
// get the same amount. With p = 3, N = 100 and b = 2, ID 4 and coefficient 1 lie at 3 + 100 + 4 =
// 107 and 3 + 200 + 100 + 4 = 307.
void Wt_times_vec_test_day_rr(const SparseTestDayRRData& d, const Eigen::VectorXd& v, Eigen::VectorXd& out) {
    const Eigen::Index p = d.n_fixed, N = d.n_ids, b = d.n_coef;
    // out is cleared before v is read, so the two must be different vectors.
    out = Eigen::VectorXd::Zero(p + 2 * N * b);
    for (int i = 0; i < d.n_records; ++i) {
        const double vi = v[i];
        for (SpMatRow::InnerIterator it(d.X, i); it; ++it) out[it.col()] += vi * it.value();
        const int a = d.record_id[static_cast<std::size_t>(i)];
        if (!rr_valid_id(a, d.n_ids)) continue;
        for (Eigen::Index k = 0; k < b; ++k) {
            const double t = vi * d.Phi(i, k);
            out[p + k * N + a] += t;
            out[p + N * b + k * N + a] += t;
        }
    }
}

// Computes W times the unknowns, the transpose of the product above, so both must skip the same
// records for C to stay symmetric.
void W_times_sol_test_day_rr(const SparseTestDayRRData& d, const Eigen::VectorXd& beta, const Eigen::MatrixXd& Ua,
                             const Eigen::MatrixXd& Upe, Eigen::VectorXd& out) {
    // The fixed part reaches every record; the loop below adds to those with a valid ID.
    out = d.X * beta;
    const Eigen::Index b = d.n_coef;
    for (int i = 0; i < d.n_records; ++i) {
        const int a = d.record_id[static_cast<std::size_t>(i)];
        if (!rr_valid_id(a, d.n_ids)) continue;
        double s = 0.0;
        for (Eigen::Index k = 0; k < b; ++k) s += d.Phi(i, k) * (Ua(a, k) + Upe(a, k));
        out[i] += s;
    }
}

// Splits one stacked vector of length p + 2 N b into its three parts, read by columns: genetic
// values start at p and PE values at p + N b.
Eigen::VectorXd W_times_unknowns_test_day_rr(const SparseTestDayRRData& d, const Eigen::VectorXd& s) {
    const Eigen::Index p = d.n_fixed, N = d.n_ids, b = d.n_coef;
    Eigen::VectorXd out;
    W_times_sol_test_day_rr(d, s.head(p), Eigen::Map<const Eigen::MatrixXd>(s.data() + p, N, b),
                            Eigen::Map<const Eigen::MatrixXd>(s.data() + p + N * b, N, b), out);
    return out;
}

// Gives the numbers in the order in which a successful set-up stores them in solver.setup_point,
// so that the two can be compared.
std::vector<double> test_day_rr_setup_point(const Eigen::MatrixXd& Ka, const Eigen::MatrixXd& Kpe,
                                            const Eigen::VectorXd& resid_var) {
    return setup_point_of(Ka, Kpe, resid_var);
}

// Uses K^-1 = L^-T L^-1 for K = L L', which avoids factorising K again. For L with rows (2, 0) and
// (1, 1), L^-1 has rows (0.5, 0) and (-0.5, 1), and K^-1 has rows (0.5, -0.5) and (-0.5, 1).
bool rr_inverse_from_factor(const Eigen::MatrixXd& L, Eigen::MatrixXd& K_inv) {
    if (L.rows() != L.cols() || L.size() == 0 || !L.allFinite() || !(L.diagonal().array() > 0.0).all()) return false;
    Eigen::MatrixXd Linv = Eigen::MatrixXd::Identity(L.rows(), L.cols());
    L.triangularView<Eigen::Lower>().solveInPlace(Linv);
    K_inv = Linv.transpose() * Linv;
    // Averaging with the transpose removes rounding differences between the triangles. The eval()
    // makes a temporary, without which K_inv would be overwritten while its transpose is still
    // being read.
    K_inv = 0.5 * (K_inv + K_inv.transpose()).eval();
    // A finite factor can still have an inverse that overflows: a diagonal of 1e-200 gives 1e400,
    // which is infinite in double precision.
    return K_inv.allFinite();
}

bool rr_spd_inverse(const Eigen::MatrixXd& K, Eigen::MatrixXd& K_inv) {
    if (K.rows() != K.cols() || K.size() == 0 || !K.allFinite()) return false;
    const Eigen::LLT<Eigen::MatrixXd> llt(K);
    // The Cholesky factorisation doubles as the test that K is positive definite.
    if (llt.info() != Eigen::Success) return false;
    return rr_inverse_from_factor(Eigen::MatrixXd(llt.matrixL()), K_inv);
}

// Looks up 1 / variance for each record through its class, so a variance of 4 gives a weight of
// 0.25. On false w may be only partly filled and must not be used.
bool rr_record_weights(const SparseTestDayRRData& d, const Eigen::VectorXd& resid_var, Eigen::VectorXd& w) {
    if (resid_var.size() != d.n_classes) return false;
    w.resize(d.n_records);
    for (int i = 0; i < d.n_records; ++i) {
        const int c = d.record_class[static_cast<std::size_t>(i)];
        if (c < 0 || c >= resid_var.size()) return false;
        const double r = resid_var[c];
        // Written as !(r > 0.0) so that a NaN is refused too.
        if (!(r > 0.0) || !std::isfinite(r)) return false;
        w[i] = 1.0 / r;
    }
    return true;
}

namespace {

// Every term of C, in the order in which assemble_C_test_day_rr sums it:
// fixed(row, col, t) for the fixed-effect block, other(row, col, t) for every
// other entry. Every term is emitted whatever its value, so the pattern is the
// same at every parameter point. One walk serves the assembly and the refill
// on a kept pattern, so that both sum the same terms in the same order.
template <class Fixed, class Other>
void for_each_C_term(const SpMat& Ainv, const SparseTestDayRRData& d, const Eigen::MatrixXd& Ka_inv,
                     const Eigen::MatrixXd& Kpe_inv, const Eigen::VectorXd& w, Fixed&& fixed, Other&& other) {
    // Positions are worked out in 64 bits and narrowed only when handed on. The order of the loops
    // is part of the contract, since TestDayRRCPattern stores places by their sequence number.
    const std::int64_t p = d.n_fixed, N = d.n_ids, b = d.n_coef, n = d.n_records;
    for (std::int64_t i = 0; i < n; ++i) {
        const int r = static_cast<int>(i);
        for (SpMatRow::InnerIterator e1(d.X, r); e1; ++e1)
            for (SpMatRow::InnerIterator e2(d.X, r); e2; ++e2)
                fixed(e1.col(), e2.col(), w[r] * e1.value() * e2.value());
        const int a = d.record_id[static_cast<std::size_t>(i)];
        if (!rr_valid_id(a, d.n_ids)) continue;
        for (std::int64_t l = 0; l < b; ++l) {
            // g_l and e_l are the genetic and PE places of this ID for coefficient l.
            const int g_l = static_cast<int>(p + l * N + a), e_l = static_cast<int>(p + N * b + l * N + a);
            const double v = w[r] * d.Phi(r, l);
            for (SpMatRow::InnerIterator it(d.X, r); it; ++it) {
                const double t = v * it.value();
                other(it.col(), g_l, t);
                other(g_l, it.col(), t);
                other(it.col(), e_l, t);
                other(e_l, it.col(), t);
            }
            // A record loads on the genetic and the PE value of its ID alike, so each pair of
            // coefficients adds the same t to all four blocks, the two cross blocks included.
            for (std::int64_t m = 0; m < b; ++m) {
                const int g_m = static_cast<int>(p + m * N + a), e_m = static_cast<int>(p + N * b + m * N + a);
                const double t = v * d.Phi(r, m);
                other(g_l, g_m, t);
                other(e_l, e_m, t);
                other(g_l, e_m, t);
                other(e_l, g_m, t);
            }
        }
    }
    // Adds the covariance terms: block (k, l) of the genetic part is Ka^-1(k, l) times Ainv, and
    // that of the PE part is Kpe^-1(k, l) times the identity. Ainv is walked as stored, so it must
    // hold both triangles for C to hold both.
    for (std::int64_t k = 0; k < b; ++k)
        for (std::int64_t l = 0; l < b; ++l) {
            const double ka = Ka_inv(k, l), kpe = Kpe_inv(k, l);
            for (int c = 0; c < Ainv.outerSize(); ++c)
                for (SpMat::InnerIterator it(Ainv, c); it; ++it)
                    other(static_cast<int>(p + k * N + it.row()), static_cast<int>(p + l * N + c), ka * it.value());
            for (std::int64_t s = 0; s < N; ++s)
                other(static_cast<int>(p + N * b + k * N + s), static_cast<int>(p + N * b + l * N + s), kpe);
        }
}

// C's pattern (both triangles, values 0): the distinct places of its terms,
// rows ascending in each column. Two walks, one counting each column's terms
// and one collecting their rows, hold 4 bytes per term beside the result,
// against the 16 of a triplet and a transposed copy of them all.
SpMat pattern_of_C(const SpMat& Ainv, const SparseTestDayRRData& d) {
    const std::int64_t dim = test_day_rr_mme_dimension(d);
    // The values passed here do not matter, because the walk emits the same places whatever they
    // are.
    const Eigen::MatrixXd unit = Eigen::MatrixXd::Identity(d.n_coef, d.n_coef);
    const Eigen::VectorXd ones = Eigen::VectorXd::Ones(d.n_records);
    std::vector<std::int64_t> start(static_cast<std::size_t>(dim) + 1, 0);
    // Counts go one slot beyond their column so that the running sum turns them into start
    // positions: columns with 2, 0 and 3 terms give 0, 2, 2, 5.
    const auto count = [&start](int, int col, double) { ++start[static_cast<std::size_t>(col) + 1]; };
    for_each_C_term(Ainv, d, unit, unit, ones, count, count);
    for (std::int64_t c = 0; c < dim; ++c) start[static_cast<std::size_t>(c) + 1] += start[static_cast<std::size_t>(c)];
    std::vector<int> rows(static_cast<std::size_t>(start.back()));
    {
        // next holds the write position of each column, starting at the column's first slot. The
        // block frees it before the matrix is built.
        std::vector<std::int64_t> next(start.begin(), start.end() - 1);
        const auto collect = [&rows, &next](int row, int col, double) {
            rows[static_cast<std::size_t>(next[static_cast<std::size_t>(col)]++)] = row;
        };
        for_each_C_term(Ainv, d, unit, unit, ones, collect, collect);
    }
    SpMat C(static_cast<int>(dim), static_cast<int>(dim));
    int* outer = C.outerIndexPtr();
    std::int64_t nnz = 0;
    // Sorts each column, drops repeated rows and moves the rest forward within the same array:
    // rows 4, 1, 4 become 1, 4. Dropping repeats never lengthens a column, so the write position
    // nnz cannot pass the start of the column being read.
    for (std::int64_t c = 0; c < dim; ++c) {
        int* first = rows.data() + start[static_cast<std::size_t>(c)];
        int* last = rows.data() + start[static_cast<std::size_t>(c) + 1];
        std::sort(first, last);
        last = std::unique(first, last);
        nnz = static_cast<std::int64_t>(std::copy(first, last, rows.data() + nnz) - rows.data());
        if (nnz > INT_MAX) throw std::runtime_error("The MME coefficient matrix has more entries than 32-bit indices hold.");
        outer[c + 1] = static_cast<int>(nnz);
    }
    C.resizeNonZeros(static_cast<Eigen::Index>(nnz));
    std::copy(rows.data(), rows.data() + nnz, C.innerIndexPtr());
    std::fill(C.valuePtr(), C.valuePtr() + nnz, 0.0);
    return C;
}

// The place among C's values of entry (row, col), which lies on its pattern.
int place_in(const SpMat& C, int row, int col) {
    // The binary search needs the ascending rows that pattern_of_C produces. For an entry off the
    // pattern it would return the place of another one, so ask only for places the walk emits.
    const int* outer = C.outerIndexPtr();
    const int* inner = C.innerIndexPtr();
    return static_cast<int>(std::lower_bound(inner + outer[col], inner + outer[col + 1], row) - inner);
}

// C's values summed on its pattern from the terms, in their order, each put
// where fixed_place / other_place say. The sums outside the fixed block start
// from their first term (-0.0 + t is t for every t), as Eigen's sum of the same
// terms as triplets does, the fixed block's from +0.0: the same numbers bit
// for bit, whichever way C is built.
template <class FixedPlace, class OtherPlace>
void fill_C_values(SpMat& C, const SpMat& Ainv, const SparseTestDayRRData& d, const Eigen::MatrixXd& Ka_inv,
                   const Eigen::MatrixXd& Kpe_inv, const Eigen::VectorXd& w, FixedPlace&& fixed_place,
                   OtherPlace&& other_place) {
    double* values = C.valuePtr();
    std::fill(values, values + C.nonZeros(), -0.0);
    const int p = d.n_fixed;
    // Rows ascend in each column, so the fixed block's entries come first and the loop can stop at
    // the first row at or beyond p.
    for (int col = 0; col < p; ++col)
        for (int k = C.outerIndexPtr()[col]; k < C.outerIndexPtr()[col + 1] && C.innerIndexPtr()[k] < p; ++k)
            values[k] = 0.0;
    for_each_C_term(
        Ainv, d, Ka_inv, Kpe_inv, w, [&](int row, int col, double t) { values[fixed_place(row, col)] += t; },
        [&](int row, int col, double t) { values[other_place(row, col)] += t; });
}

}  // namespace

SpMat assemble_C_test_day_rr(const SpMat& Ainv, const SparseTestDayRRData& d, const Eigen::MatrixXd& Ka_inv,
                             const Eigen::MatrixXd& Kpe_inv, const Eigen::VectorXd& w) {
    // Finds the pattern anew and searches for the place of each term, work that TestDayRRCPattern
    // does once and then keeps.
    SpMat C = pattern_of_C(Ainv, d);
    const auto place = [&C](int row, int col) { return place_in(C, row, col); };
    fill_C_values(C, Ainv, d, Ka_inv, Kpe_inv, w, place, place);
    return C;
}

// Replays the walk once and records where each term lands, at the cost of one int per term, so
// that a refill needs no search.
TestDayRRCPattern::TestDayRRCPattern(const SpMat& Ainv, const SparseTestDayRRData& d)
    : ainv_(&Ainv), data_(&d), C_(pattern_of_C(Ainv, d)) {
    const Eigen::Index b = d.n_coef;
    const Eigen::MatrixXd unit = Eigen::MatrixXd::Identity(b, b);
    const Eigen::VectorXd w = Eigen::VectorXd::Ones(d.n_records);
    // Counts the terms as if every record had a valid ID, so it is an upper bound. With b = 3,
    // 2000 nonzeros in X, 1000 records, 700 in Ainv and 100 IDs it is 24000 + 36000 + 7200 =
    // 67200.
    other_places_.reserve(static_cast<std::size_t>(4 * b * std::int64_t{d.X.nonZeros()} +
                                                   4 * b * b * std::int64_t{d.n_records} +
                                                   b * b * (std::int64_t{Ainv.nonZeros()} + d.n_ids)));
    for_each_C_term(
        Ainv, d, unit, unit, w, [&](int row, int col, double) { fixed_places_.push_back(place_in(C_, row, col)); },
        [&](int row, int col, double) { other_places_.push_back(place_in(C_, row, col)); });
}

// Compares addresses and not contents: an equal copy does not match, and the objects must stay
// alive with their nonzero structure unchanged while the pattern is in use.
bool TestDayRRCPattern::belongs_to(const SpMat& Ainv, const SparseTestDayRRData& d) const {
    return ainv_ == &Ainv && data_ == &d;
}

SpMat TestDayRRCPattern::values_at(const Eigen::MatrixXd& Ka_inv, const Eigen::MatrixXd& Kpe_inv,
                                   const Eigen::VectorXd& w) const {
    // Fills a copy, so the kept pattern can serve again. The counters f and o step through the
    // stored places in the walk's order, which holds because Ainv and the data are the ones the
    // places were recorded from.
    SpMat C = C_;
    std::size_t f = 0, o = 0;
    fill_C_values(
        C, *ainv_, *data_, Ka_inv, Kpe_inv, w, [&](int, int) { return fixed_places_[f++]; },
        [&](int, int) { return other_places_[o++]; });
    return C;
}

namespace {

bool set_up_C(const SpMat& Ainv, const SparseTestDayRRData& d, const Eigen::MatrixXd& Ka_inv,
              const Eigen::MatrixXd& Kpe_inv, const Eigen::VectorXd& resid_var, CSolver& solver, bool want_logdet,
              std::vector<double> point, const TestDayRRCPattern* pattern) {
    Eigen::VectorXd w;
    if (!rr_record_weights(d, resid_var, w)) return false;
    const int dim = static_cast<int>(test_day_rr_mme_dimension(d));
    bool ok = false;
    if (solver.backend == MME_BACKEND_PCG) {
        // Shared by the two closures below, so the operator lives as long as the solver keeps
        // either of them.
        auto op = std::make_shared<TestDayCOperator>();
        op->d = &d;
        op->Ainv = &Ainv;
        op->Ainv_f = solver.use_float32 == 1 ? solver.float32_copy_for(Ainv) : nullptr;
        op->w = w;
        op->Ka_inv = Ka_inv;
        op->Kpe_inv = Kpe_inv;
        const Eigen::VectorXd diag = jacobi_diagonal(Ainv, d, Ka_inv, Kpe_inv, w);
        ok = solver.factorize_operator(
            dim, [op](const Eigen::VectorXd& x, Eigen::VectorXd& y) { op->apply(x, y); }, diag, want_logdet);
        // PCG solves without a matrix, so C is assembled only if someone calls this closure.
        if (ok)
            solver.assemble_C = [op] {
                return assemble_C_test_day_rr(*op->Ainv, *op->d, op->Ka_inv, op->Kpe_inv, op->w);
            };
    } else {
        // The kept pattern is used only for the very objects it was built from; in other cases C
        // is assembled in full, with the same values.
        ok = solver.factorize(pattern != nullptr && pattern->belongs_to(Ainv, d)
                                  ? pattern->values_at(Ka_inv, Kpe_inv, w)
                                  : assemble_C_test_day_rr(Ainv, d, Ka_inv, Kpe_inv, w));
        // The factor holds no C: the fixed-effect report's Wald tests assemble it again.
        if (ok) {
            // The closure holds its own copy of the inverses and weights but only pointers to Ainv
            // and the data, which must therefore outlive it. Sharing the tuple keeps copies of the
            // closure cheap.
            auto terms = std::make_shared<const std::tuple<Eigen::MatrixXd, Eigen::MatrixXd, Eigen::VectorXd>>(
                Ka_inv, Kpe_inv, w);
            const SpMat* ainv = &Ainv;
            const SparseTestDayRRData* data = &d;
            solver.assemble_C = [ainv, data, terms] {
                return assemble_C_test_day_rr(*ainv, *data, std::get<0>(*terms), std::get<1>(*terms),
                                              std::get<2>(*terms));
            };
        }
    }
    if (!ok) return false;
    // Stored only after success, so a filled setup_point says which point the solver's C belongs
    // to.
    solver.setup_point = std::move(point);
    return true;
}

bool shapes_agree(const SpMat& Ainv, const SparseTestDayRRData& d, const Eigen::MatrixXd& A, const Eigen::MatrixXd& B) {
    const Eigen::Index b = d.n_coef;
    return A.rows() == b && A.cols() == b && B.rows() == b && B.cols() == b && Ainv.rows() == d.n_ids &&
           Ainv.cols() == d.n_ids;
}

}  // namespace

bool build_C_and_factorize_test_day_rr_uni(const SpMat& Ainv, const SparseTestDayRRData& d, const Eigen::MatrixXd& Ka,
                                           const Eigen::MatrixXd& Kpe, const Eigen::VectorXd& resid_var,
                                           CSolver& solver, bool want_logdet) {
    // The old state is cleared before any check, so a refusal below cannot leave the solver
    // looking ready with C from an earlier point.
    solver.ok = false;
    solver.setup_point.clear();
    solver.assemble_C = nullptr;
    if (!shapes_agree(Ainv, d, Ka, Kpe)) return false;
    Eigen::MatrixXd Ka_inv, Kpe_inv;
    // Refuses a Ka or Kpe that is not positive definite before the solver is given anything.
    if (!rr_spd_inverse(Ka, Ka_inv) || !rr_spd_inverse(Kpe, Kpe_inv)) return false;
    return set_up_C(Ainv, d, Ka_inv, Kpe_inv, resid_var, solver, want_logdet, setup_point_of(Ka, Kpe, resid_var),
                    nullptr);
}

// Takes the Cholesky factors themselves, which saves factorising Ka and Kpe, and can refill a kept
// pattern. Only the lower triangles of La and Lpe enter the inverses, but the products stored
// below use the whole matrices, so the upper parts must be zero.
bool build_C_and_factorize_test_day_rr_factors(const SpMat& Ainv, const SparseTestDayRRData& d,
                                               const Eigen::MatrixXd& La, const Eigen::MatrixXd& Lpe,
                                               const Eigen::VectorXd& resid_var, CSolver& solver, bool want_logdet,
                                               const TestDayRRCPattern* pattern) {
    solver.ok = false;
    solver.setup_point.clear();
    solver.assemble_C = nullptr;
    if (!shapes_agree(Ainv, d, La, Lpe)) return false;
    Eigen::MatrixXd Ka_inv, Kpe_inv;
    if (!rr_inverse_from_factor(La, Ka_inv) || !rr_inverse_from_factor(Lpe, Kpe_inv)) return false;
    // The point is recorded as Ka and Kpe and not as their factors, in the same form as from the
    // function above.
    return set_up_C(Ainv, d, Ka_inv, Kpe_inv, resid_var, solver, want_logdet,
                    setup_point_of(La * La.transpose(), Lpe * Lpe.transpose(), resid_var), pattern);
}

}  // namespace quennix
