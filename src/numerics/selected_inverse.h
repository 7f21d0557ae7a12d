#pragma once
// The selected inverse of a sparse symmetric positive definite matrix C: the
// entries of C^-1 on the pattern of its Cholesky factor L, which holds the whole
// diagonal and every entry where C is non-zero. It costs about as much as the
// factorisation, against one solve per column for the same diagonal.
//
// Computed by the Takahashi recurrences over the supernodes of L, from the last
// one (the root) down: with J a supernode's columns and I its rows below them,
//   Y = L_IJ L_JJ^-1,  Z_IJ = -Z_II Y,  Z_JJ = (L_JJ L_JJ')^-1 - Z_IJ' Y,
// where Z_II lies on the pattern of supernodes already done. Z overwrites a copy
// of L's values, so the extra memory is one array the size of L (plus the dense
// Z_II of the supernode at hand), or L's own values when the factor is no
// longer needed.
#include <Eigen/Sparse>

#include <cstdint>
#include <vector>

namespace quennix {

// A supernodal LL' factor of P C P' as plain arrays (CHOLMOD's layout): supernode
// s holds columns super[s] .. super[s+1]-1, its row indices are
// rows[pi[s] .. pi[s+1]) (its own columns first) and its values a dense
// column-major block at values + px[s]; row k of L is row perm[k] of C.
struct SupernodalFactorView {
    std::int64_t n = 0;
    std::int64_t nsuper = 0;
    const int* super = nullptr;
    const int* pi = nullptr;
    const int* px = nullptr;
    const int* rows = nullptr;
    const int* perm = nullptr;
    const double* values = nullptr;
    std::int64_t nvalues = 0;
};

// The largest dense Z_II panel of one supernode (64 MiB).
constexpr std::int64_t SELECTED_INVERSE_PANEL_BYTES = std::int64_t{64} << 20;

class SelectedInverse {
public:
    using Matrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;

    SelectedInverse() = default;
    // A copy holds its own values, also of a result computed in place.
    SelectedInverse(const SelectedInverse& other);
    SelectedInverse& operator=(const SelectedInverse& other);
    SelectedInverse(SelectedInverse&&) = default;
    SelectedInverse& operator=(SelectedInverse&&) = default;
    // The recurrences on `threads` OpenMP threads with BLAS held at one thread:
    // the same numbers for any thread count. The dense Z_II of a supernode is
    // gathered in panels of its columns of at most panel_bytes (at least one
    // column), so the work beside the result stays bounded however wide the
    // factor's separators are.
    static SelectedInverse compute(const SupernodalFactorView& L, int threads,
                                   std::int64_t panel_bytes = SELECTED_INVERSE_PANEL_BYTES);
    // The same over `values`, the factor's own array of L.nvalues values, which
    // the inverse replaces: no second array of the factor's size. The result
    // reads that array and is valid as long as it is left alone.
    static SelectedInverse compute_in_place(const SupernodalFactorView& L, double* values, int threads,
                                            std::int64_t panel_bytes = SELECTED_INVERSE_PANEL_BYTES);

    std::int64_t size() const { return n_; }
    // Entries of the result that are not finite numbers (kept as they came).
    std::int64_t non_finite() const { return non_finite_; }
    // diag(C^-1) in C's order.
    Eigen::VectorXd diagonal() const;
    // (C^-1)(i, j) in C's order into *value; false when (i, j) is off L's pattern.
    bool entry(std::int64_t i, std::int64_t j, double* value) const;
    // sum over M's stored entries of M(i, j) (C^-1)(i, j): with both triangles of
    // a symmetric M stored, tr(C^-1 M). NaN when M has an entry off L's pattern.
    double weighted_sum(const Matrix& M) const;
    // Every computed entry, both triangles, in C's order.
    Matrix on_pattern() const;
    // The fill-reducing ordering: row k of L is row ordering()[k] of C.
    const std::vector<int>& ordering() const { return perm_; }
    std::int64_t supernodes() const { return static_cast<std::int64_t>(super_.size()) - 1; }
    // Columns of the widest supernode.
    std::int64_t widest_supernode() const;

private:
    void run(const SupernodalFactorView& L, int threads, std::int64_t panel_bytes);
    // Offset into the values of the factor-order entry (r, c), r >= c; -1 off the pattern.
    std::int64_t locate(std::int64_t r, std::int64_t c) const;

    std::int64_t n_ = 0;
    std::int64_t non_finite_ = 0;
    std::vector<int> super_, pi_, rows_, perm_, inverse_perm_, col_super_;
    std::vector<std::int64_t> px_;
    std::vector<double> z_;      // the values when computed on a copy; empty in place
    double* values_ = nullptr;  // z_.data(), or the factor's array
};

}  // namespace quennix
