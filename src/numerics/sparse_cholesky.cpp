#include "numerics/sparse_cholesky.h"

#include <Eigen/CholmodSupport>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <vector>

#include "numerics/selected_inverse.h"
#include "numerics/single_threaded_blas.h"

namespace quennix {

namespace {

// Eigen keeps CHOLMOD's factor to itself; the pivot check needs its diagonal.
class SupernodalLLT : public Eigen::CholmodSupernodalLLT<SparseCholesky::Matrix, Eigen::Lower> {
public:
    const cholmod_factor* factor() const { return this->m_cholmodFactor; }

    // Replaces the analysis with a copy of L's (held in this object's own
    // CHOLMOD workspace), as if analyzePattern had produced it.
    bool adopt_factor_copy(const cholmod_factor& L) {
        cholmod_factor* copy = cholmod_copy_factor(const_cast<cholmod_factor*>(&L), &this->cholmod());
        if (copy == nullptr) return false;
        if (this->m_cholmodFactor != nullptr) cholmod_free_factor(&this->m_cholmodFactor, &this->cholmod());
        this->m_cholmodFactor = copy;
        this->m_isInitialized = true;
        this->m_info = Eigen::Success;
        this->m_analysisIsOk = true;
        this->m_factorizationIsOk = false;
        return true;
    }
};

// Every diagonal entry of L is a finite positive number; their logs summed into
// *log_sum. CHOLMOD's own test already stops at a non-positive pivot, this one
// also catches infinities and NaN, whichever way the factorisation went.
bool diagonal_usable(const cholmod_factor& L, double* log_sum) {
    if (L.xtype != CHOLMOD_REAL || !L.is_ll || L.x == nullptr) return false;
    const double* x = static_cast<const double*>(L.x);
    double sum = 0.0;
    auto take = [&sum](double d) {
        if (!(d > 0.0) || !std::isfinite(d)) return false;
        sum += std::log(d);
        return true;
    };
    if (L.is_super) {
        const int* super = static_cast<const int*>(L.super);
        const int* pi = static_cast<const int*>(L.pi);
        const int* px = static_cast<const int*>(L.px);
        for (std::size_t s = 0; s < L.nsuper; ++s) {
            // Each supernode is a dense column-major block of nrows x ncols.
            const std::int64_t ncols = super[s + 1] - super[s];
            const std::int64_t nrows = pi[s + 1] - pi[s];
            for (std::int64_t k = 0; k < ncols; ++k)
                if (!take(x[static_cast<std::int64_t>(px[s]) + k * (nrows + 1)])) return false;
        }
    } else {
        const int* p = static_cast<const int*>(L.p);
        for (std::size_t k = 0; k < L.n; ++k)
            if (!take(x[p[k]])) return false;
    }
    *log_sum = sum;
    return true;
}

// Runs step with every OpenMP region inside it capped at the caller's thread
// count. CHOLMOD 3 opens regions of a fixed four threads in the assembly loops of
// its supernodal factorisation, whatever the program's thread count: under
// `--threads 1` that was three extra threads, and on a busy machine they spun at
// each region's barrier and made the factorisation five to ten times slower. A
// host teams region's thread limit bounds every parallel region inside it,
// CHOLMOD's included. Inside a parallel region nested ones already run on one
// thread, and a teams region may not open there.
template <class Step>
bool with_thread_cap(Step&& step) {
    if (omp_in_parallel()) return step();
    const int threads = openmp_team_threads();
    bool done = false;
#pragma omp teams num_teams(1) thread_limit(threads)
    {
        try {
            done = step();
        } catch (...) {
            done = false;  // no exception may leave the region; out of memory is a failed factorisation
        }
    }
    return done;
}

// A itself when compressed, else a compressed copy held in *copy: CHOLMOD
// reads the compressed arrays.
const SparseCholesky::Matrix* compressed_form(const SparseCholesky::Matrix& A, SparseCholesky::Matrix& copy) {
    if (A.isCompressed()) return &A;
    copy = A;
    copy.makeCompressed();
    return &copy;
}

}  // namespace

struct SparseCholesky::Impl {
    SupernodalLLT llt;
    std::vector<int> outer, inner;  // the pattern the current analysis belongs to
    bool analysed = false;
    bool ok = false;
    double logdet = 0.0;
    // CHOLMOD's solves write to the workspace of its common block.
    mutable std::mutex solve_mutex;

    Impl() { llt.cholmod().print = 0; }  // failures are reported by the caller, not on stderr

    bool too_large = false;  // the last analysis failed on CHOLMOD's index range
    int analyses_run = 0;

    // The ordering and symbolic analysis of A's pattern (kept while it stays
    // the same); false when CHOLMOD cannot analyse it.
    bool analyse(const Matrix& A) {
        if (same_pattern(A)) return true;
        analysed = false;
        too_large = false;
        ++analyses_run;
        llt.analyzePattern(A);
        // A factor too large for CHOLMOD's indices, or out of memory: no analysis.
        if (llt.info() != Eigen::Success || llt.factor() == nullptr || llt.cholmod().status < CHOLMOD_OK) {
            too_large = llt.cholmod().status == CHOLMOD_TOO_LARGE;
            return false;
        }
        outer.assign(A.outerIndexPtr(), A.outerIndexPtr() + A.outerSize() + 1);
        inner.assign(A.innerIndexPtr(), A.innerIndexPtr() + A.nonZeros());
        analysed = true;
        return true;
    }

    bool same_pattern(const Matrix& A) const {
        return analysed && outer.size() == static_cast<std::size_t>(A.outerSize() + 1) &&
               inner.size() == static_cast<std::size_t>(A.nonZeros()) &&
               std::equal(outer.begin(), outer.end(), A.outerIndexPtr()) &&
               std::equal(inner.begin(), inner.end(), A.innerIndexPtr());
    }
};

SparseCholesky::SparseCholesky() : impl_(std::make_unique<Impl>()) {}
SparseCholesky::~SparseCholesky() = default;

bool SparseCholesky::ok() const { return impl_->ok; }
double SparseCholesky::logdet() const { return impl_->logdet; }

bool SparseCholesky::factorize(const Matrix& A_in) {
    Impl& m = *impl_;
    m.ok = false;
    if (A_in.rows() != A_in.cols() || A_in.rows() == 0) return false;
    Matrix compressed;
    const Matrix* A = compressed_form(A_in, compressed);
    if (!m.analyse(*A)) return false;
    const SingleThreadedBlas same_sums_for_any_thread_count;
    if (!with_thread_cap([&] {
            m.llt.factorize(*A);
            return m.llt.info() == Eigen::Success && m.llt.cholmod().status >= CHOLMOD_OK;
        }))
        return false;
    const cholmod_factor* L = m.llt.factor();
    double log_diag = 0.0;
    if (L == nullptr || !diagonal_usable(*L, &log_diag)) return false;
    m.logdet = 2.0 * log_diag;
    m.ok = true;
    return true;
}

std::int64_t SparseCholesky::analyse(const Matrix& A_in) {
    Impl& m = *impl_;
    m.ok = false;
    if (A_in.rows() != A_in.cols() || A_in.rows() == 0) return -1;
    Matrix compressed;
    const Matrix* A = compressed_form(A_in, compressed);
    if (!m.analyse(*A)) return -1;
    const cholmod_factor* L = m.llt.factor();
    return L->is_super ? static_cast<std::int64_t>(L->xsize) : static_cast<std::int64_t>(m.llt.cholmod().lnz);
}

std::int64_t SparseCholesky::analyse_unless_beyond(const Matrix& A_in, double give_up_entries) {
    Impl& m = *impl_;
    m.ok = false;
    if (A_in.rows() != A_in.cols() || A_in.rows() == 0) return -1;
    Matrix compressed;
    const Matrix* A = compressed_form(A_in, compressed);
    if (m.same_pattern(*A)) return analyse(*A);
    cholmod_common& c = m.llt.cholmod();
    const int nmethods = c.nmethods;
    const auto first = c.method[0];
    c.nmethods = 1;
    c.method[0].ordering = CHOLMOD_AMD;
    const bool analysed = m.analyse(*A);
    c.nmethods = nmethods;
    c.method[0] = first;
    const double lnz = c.lnz, fl = c.fl;
    const cholmod_factor* L = m.llt.factor();
    const double entries = !analysed ? (m.too_large ? lnz : -1.0)
                                     : (L->is_super ? static_cast<double>(L->xsize) : lnz);
    if (entries < 0.0) return -1;
    if (entries > give_up_entries) {
        m.analysed = false;
        return static_cast<std::int64_t>(entries);
    }
    // CHOLMOD's default keeps AMD's ordering when fl/lnz < 500 or
    // lnz/anz < 5 (anz: one triangle of A); inside a margin of that test the
    // analysis is the one the default would make.
    std::int64_t anz = 0;
    for (Eigen::Index j = 0; j < A->outerSize(); ++j)
        for (Matrix::InnerIterator it(*A, j); it; ++it) anz += it.row() >= j;
    if (analysed && (fl < 400.0 * lnz || lnz < 4.0 * static_cast<double>(anz))) return static_cast<std::int64_t>(entries);
    m.analysed = false;
    return analyse(*A);
}

bool SparseCholesky::adopt_analysis(const SparseCholesky& source) {
    Impl& m = *impl_;
    const Impl& s = *source.impl_;
    m.ok = false;
    if (&source == this || !s.analysed || s.llt.factor() == nullptr) return false;
    m.analysed = false;
    if (!m.llt.adopt_factor_copy(*s.llt.factor())) return false;
    m.outer = s.outer;
    m.inner = s.inner;
    m.too_large = false;
    m.analysed = true;
    return true;
}

int SparseCholesky::analyses_run() const { return impl_->analyses_run; }

std::int64_t SparseCholesky::factor_values() const {
    const Impl& m = *impl_;
    const cholmod_factor* L = m.llt.factor();
    if (!m.analysed || L == nullptr) return -1;
    return L->is_super ? static_cast<std::int64_t>(L->xsize) : static_cast<std::int64_t>(L->nzmax);
}

double SparseCholesky::analysed_entries() const { return impl_->llt.cholmod().lnz; }
double SparseCholesky::analysed_flops() const { return impl_->llt.cholmod().fl; }
bool SparseCholesky::too_large() const { return impl_->too_large; }

void SparseCholesky::relax_supernodes(bool on) {
    cholmod_common& c = impl_->llt.cholmod();
    // CHOLMOD's defaults when on.
    const int nrelax[3] = {4, 16, 48};
    const double zrelax[3] = {0.8, 0.1, 0.05};
    for (int i = 0; i < 3; ++i) {
        c.nrelax[i] = on ? nrelax[i] : 0;
        c.zrelax[i] = on ? zrelax[i] : 0.0;
    }
    impl_->analysed = false;
    impl_->ok = false;
}

namespace {

// The supernodal LL' factor as the selected inverse reads it; false for any other kind.
bool factor_view(const cholmod_factor* L, SupernodalFactorView& view) {
    if (L == nullptr || !L->is_super || !L->is_ll || L->xtype != CHOLMOD_REAL) return false;
    view.n = static_cast<std::int64_t>(L->n);
    view.nsuper = static_cast<std::int64_t>(L->nsuper);
    view.super = static_cast<const int*>(L->super);
    view.pi = static_cast<const int*>(L->pi);
    view.px = static_cast<const int*>(L->px);
    view.rows = static_cast<const int*>(L->s);
    view.perm = static_cast<const int*>(L->Perm);
    view.values = static_cast<const double*>(L->x);
    view.nvalues = static_cast<std::int64_t>(L->xsize);
    return true;
}

}  // namespace

bool SparseCholesky::selected_inverse(int threads, SelectedInverse* out, std::int64_t panel_bytes) const {
    const Impl& m = *impl_;
    SupernodalFactorView view;
    if (!m.ok || !factor_view(m.llt.factor(), view)) return false;
    *out = SelectedInverse::compute(view, threads, panel_bytes);
    return true;
}

bool SparseCholesky::selected_inverse_in_place(int threads, SelectedInverse* out, std::int64_t panel_bytes) {
    Impl& m = *impl_;
    SupernodalFactorView view;
    const cholmod_factor* L = m.llt.factor();
    if (!m.ok || !factor_view(L, view)) return false;
    m.ok = false;  // from here on its values are those of the inverse
    *out = SelectedInverse::compute_in_place(view, static_cast<double*>(L->x), threads, panel_bytes);
    return true;
}

bool SparseCholesky::solve(const Eigen::VectorXd& b, Eigen::VectorXd& x) const {
    const Impl& m = *impl_;
    if (!m.ok || b.size() != static_cast<Eigen::Index>(m.outer.size()) - 1) return false;
    std::lock_guard<std::mutex> lock(m.solve_mutex);
    const SingleThreadedBlas same_sums_for_any_thread_count;
    x = m.llt.solve(b);
    return m.llt.info() == Eigen::Success && x.size() == b.size() && x.allFinite();
}

bool SparseCholesky::solve(const Eigen::MatrixXd& B, Eigen::MatrixXd& X) const {
    const Impl& m = *impl_;
    if (!m.ok || B.rows() != static_cast<Eigen::Index>(m.outer.size()) - 1) return false;
    std::lock_guard<std::mutex> lock(m.solve_mutex);
    const SingleThreadedBlas same_sums_for_any_thread_count;
    X = m.llt.solve(B);
    return m.llt.info() == Eigen::Success && X.rows() == B.rows() && X.cols() == B.cols() && X.allFinite();
}

}  // namespace quennix
