#pragma once
// Sparse Cholesky A = L L' of a symmetric positive definite matrix by CHOLMOD's
// supernodal factorisation with a fill-reducing ordering. The dense blocks of
// the supernodes go through BLAS, which is what makes large pedigree systems
// (whose factors fill heavily) affordable.
//
// The ordering and symbolic analysis depend only on the pattern: they are kept
// and reused while the pattern stays the same, and the numbers are those of a
// fresh analysis either way.
#include <Eigen/Dense>
#include <Eigen/Sparse>

#include <cstdint>
#include <memory>

#include "numerics/selected_inverse.h"

namespace quennix {

class SparseCholesky {
public:
    using Matrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;

    SparseCholesky();
    ~SparseCholesky();
    SparseCholesky(const SparseCholesky&) = delete;
    SparseCholesky& operator=(const SparseCholesky&) = delete;

    // Factorises A (square, both triangles stored; the lower one is read). False,
    // and every solve refused, when A is not positive definite: a pivot that is
    // not a finite positive number (NaN included) or a factor too large to index.
    bool factorize(const Matrix& A);
    // The symbolic analysis alone (kept for a factorize of the same pattern):
    // the entries the factor's values will take, -1 when A cannot be analysed.
    // Drops the current factorisation.
    std::int64_t analyse(const Matrix& A);
    // The same with a go/no-go on the size first, for callers that give up on
    // a factor beyond a budget: AMD's ordering alone, the first one CHOLMOD's
    // default tries. When its factor would take more than `give_up_entries`,
    // its entries are returned and no analysis is kept (the default's others,
    // METIS among them, cost far more than AMD on a large pedigree). When AMD's
    // ordering is good by CHOLMOD's own test, the default would stop at it:
    // that analysis is kept. Otherwise the default's analysis, as analyse().
    std::int64_t analyse_unless_beyond(const Matrix& A, double give_up_entries);
    // The last analysis's count of the factor's entries (CHOLMOD's, before
    // supernodal padding), also when it failed; and whether it failed because
    // the factor is too large for CHOLMOD's 32-bit indices.
    double analysed_entries() const;
    // The flops of a factorisation of the last analysis (CHOLMOD's count).
    double analysed_flops() const;
    bool too_large() const;
    bool ok() const;
    // log|A| of the current factorisation.
    double logdet() const;
    // A x = b; false (x unspecified) without a factorisation or when x is not finite.
    bool solve(const Eigen::VectorXd& b, Eigen::VectorXd& x) const;
    bool solve(const Eigen::MatrixXd& B, Eigen::MatrixXd& X) const;
    // A^-1 on the pattern of the current factor into *out (see selected_inverse.h),
    // on `threads` threads; false without a factorisation.
    // panel_bytes bounds its dense work panels (selected_inverse.h).
    bool selected_inverse(int threads, SelectedInverse* out,
                          std::int64_t panel_bytes = SELECTED_INVERSE_PANEL_BYTES) const;
    // The same computed over the factor's own values, which it replaces, so
    // that no second array of the factor's size is needed: the factorisation is
    // spent (ok() false, solves refused) and *out reads its memory, valid
    // until the next factorize or analyse.
    bool selected_inverse_in_place(int threads, SelectedInverse* out,
                                   std::int64_t panel_bytes = SELECTED_INVERSE_PANEL_BYTES);
    // Takes a copy of source's ordering and symbolic analysis (source analysed
    // and not this object), so that factorisations here of the same pattern are
    // numeric refactorisations with the numbers source would give. Drops the
    // current factorisation; false when source holds no analysis or the copy
    // cannot be made.
    bool adopt_analysis(const SparseCholesky& source);
    // The symbolic analyses this object has run (adopted ones not counted).
    int analyses_run() const;
    // The values the factor of the current analysis holds (supernodal padding
    // included); -1 without an analysis.
    std::int64_t factor_values() const;
    // Off, the symbolic analysis keeps the fundamental supernodes (columns with
    // the same pattern) instead of merging small ones at the cost of some
    // explicit zeros. Takes effect at the next factorize.
    void relax_supernodes(bool on);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quennix
