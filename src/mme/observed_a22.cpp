/*
 * Builds the dense relationship block A22 of the observed animals from a sparse inverse in two
 * ways: by solving for its columns, or by eliminating the unobserved animals and inverting what
 * remains. The elimination first walks the inverse's graph from the observed animals, numbers the
 * component's members as observed or unobserved, sorts the entries into the blocks Qoo, Quu and
 * Quo, and subtracts the unobserved part from Qoo before the dense inversion. Rows and columns
 * keep the order of the observed list throughout.
 */
#include "mme/observed_a22.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <stdexcept>

#include "core/run_log.h"
#include "numerics/symmetric_lapack.h"

namespace quennix {

namespace {

constexpr int EXTRACT_BLOCK = 32;
constexpr std::int64_t MAX_OBSERVED_TIMES_UNOBSERVED = 800000000;
constexpr std::int64_t MAX_UNOBSERVED = 200000;

Eigen::MatrixXd symmetrised(const Eigen::MatrixXd& M) { return 0.5 * (M + M.transpose()); }

// X = S^-1, retrying with a ridge of 1e-8 .. 1e-4 times the mean absolute
// diagonal when S is singular to working precision.
Eigen::MatrixXd invert_with_ridge(const Eigen::MatrixXd& S) {
    const Eigen::Index m = S.rows();
    const double mean_diag = m > 0 ? S.diagonal().cwiseAbs().mean() : 0.0;
    for (int attempt = 0; attempt < 6; ++attempt) {
        Eigen::MatrixXd T = S;
        // Attempt 0 uses S as it is; from attempt 1 on the factor grows tenfold, as exp of 2.3026
        // is 10: with a mean diagonal of 2, attempt 3 adds 2e-6. T is copied anew from S each
        // time, so the ridges do not add up.
        if (attempt > 0)
            T.diagonal().array() += std::max(mean_diag, 1e-12) * 1e-8 * std::exp((attempt - 1) * 2.302585092994046);
        SymmetricFactor<double> factor(std::move(T));
        if (factor.usable()) return factor.take_inverse();
    }
    throw std::runtime_error("Reduced-precision observed A22 inversion failed");
}

}  // namespace

Eigen::MatrixXd extract_observed_A22_from_sparse_inverse_solver(const SparseInverseSolver& solver,
                                                               const std::vector<int>& observed, int n, Logger& log) {
    const int m = static_cast<int>(observed.size());
    if (m <= 0 || n <= 0) throw std::runtime_error("extract_observed_A22_from_sparse_inverse_solver: invalid dimensions");
    for (int o : observed)
        if (o < 0 || o >= n)
            throw std::runtime_error("extract_observed_A22_from_sparse_inverse_solver: observed index out of range");
    Eigen::MatrixXd A22(m, m);
    const int progress = std::max(EXTRACT_BLOCK, m / 10);
    Eigen::MatrixXd E, X;
    for (int off = 0; off < m; off += EXTRACT_BLOCK) {
        const int w = std::min(EXTRACT_BLOCK, m - off);
        // setZero also resizes, which clears the previous block's ones and fits the narrower final
        // block: 70 animals go in widths of 32, 32 and 6.
        E.setZero(n, w);
        for (int j = 0; j < w; ++j) E(observed[off + j], j) = 1.0;
        if (!solver.solve(E, X))
            throw std::runtime_error("Observed A22 extraction solve failed at column block starting " +
                                     std::to_string(off + 1));
        for (int j = 0; j < w; ++j)
            for (int i = 0; i < m; ++i) A22(i, off + j) = X(observed[i], j);
        const int done = off + w;
        if (done % progress == 0 || done == m)
            log << "   Extracted observed A22 columns: " << done << " / " << m << "\n";
    }
    return symmetrised(A22);
}

std::vector<int> collect_connected_component_from_observed_set(const SpMat& inverse, const std::vector<int>& observed) {
    const Eigen::Index n = inverse.rows();
    if (n < 1) throw std::runtime_error("collect_connected_component_from_observed_set: empty Ainv");
    if (observed.empty()) throw std::runtime_error("collect_connected_component_from_observed_set: empty observed set");
    std::vector<char> visited(static_cast<std::size_t>(n), 0);
    std::deque<int> queue;
    for (int o : observed) {
        if (o < 0 || o >= n)
            throw std::runtime_error("collect_connected_component_from_observed_set: observed index out of range");
        if (visited[o]) continue;
        // Positions are marked when queued, not when taken out, so each enters the queue once even
        // if several neighbours reach it or the list repeats it.
        visited[o] = 1;
        queue.push_back(o);
    }
    std::vector<int> component;
    while (!queue.empty()) {
        const int at = queue.front();
        queue.pop_front();
        component.push_back(at);
        // Both triangles are stored, so column `at` lists the same neighbours as row `at`.
        for (SpMat::InnerIterator it(inverse, at); it; ++it) {
            const int next = static_cast<int>(it.row());
            if (next == at || visited[next]) continue;
            visited[next] = 1;
            queue.push_back(next);
        }
    }
    // Sorting makes the result independent of the order of the observed list; the elimination
    // numbers its unobserved animals in this order.
    std::sort(component.begin(), component.end());
    return component;
}

ObservedA22BuildResult build_observed_A22_from_reduced_precision_ainv(const SpMat& inverse, int maxit, double tol,
                                                                      const std::vector<int>& observed, Logger& log) {
    const int m = static_cast<int>(observed.size());
    const Eigen::Index n = inverse.rows();
    if (m <= 0 || n <= 0) throw std::runtime_error("build_observed_A22_from_reduced_precision_ainv: invalid dimensions");
    log << "👉 Reconstructing observed A22 from Ainv by reduced-precision elimination...\n"
        << "   Strategy: Schur complement on the observed-set connected component, then invert reduced precision.\n";
    ObservedA22BuildResult result;

    // Animals outside the component share no entries with it, so the inverse of the whole matrix
    // restricted to the observed animals does not depend on them. The call also range-checks
    // observed, which the indexing below relies on.
    const std::vector<int> component = collect_connected_component_from_observed_set(inverse, observed);
    log << "   Observed-set connected component size: " << component.size() << " animals (" << m << " observed)\n";

    std::vector<int> observed_at(static_cast<std::size_t>(n), -1), unobserved_at(static_cast<std::size_t>(n), -1);
    for (int k = 0; k < m; ++k) observed_at[observed[k]] = k;
    int nu = 0;
    for (int position : component)
        if (observed_at[position] < 0) unobserved_at[position] = nu++;
    log << "   Reduced-precision split: observed=" << m << ", unobserved=" << nu << "\n";
    // The product is formed in 64 bits because it can pass the int range: 30,000 observed and
    // 100,000 unobserved make 3e9, which is refused.
    if (static_cast<std::int64_t>(m) * nu > MAX_OBSERVED_TIMES_UNOBSERVED || nu > MAX_UNOBSERVED)
        throw std::runtime_error(
            "Reduced-precision observed-set elimination is not yet practical on a giant connected component "
            "(observed=" +
            std::to_string(m) + ", unobserved=" + std::to_string(nu) +
            "); provide --pedigree or a matching dense A prefix to recover observed A22 directly.");

    // The blocks from the upper triangle with the diagonal; positions outside
    // the component have neither index and are passed over.
    Eigen::MatrixXd Qoo = Eigen::MatrixXd::Zero(m, m);
    std::vector<Eigen::Triplet<double>> uu, uo;
    for (Eigen::Index c = 0; c < inverse.outerSize(); ++c) {
        for (SpMat::InnerIterator it(inverse, c); it; ++it) {
            const Eigen::Index r = it.row();
            // The lower triangle repeats the upper, so it is skipped and Qoo and Quu are mirrored
            // by hand below.
            if (r > c) continue;
            const double v = it.value();
            const int orow = observed_at[r], ocol = observed_at[c];
            const int urow = unobserved_at[r], ucol = unobserved_at[c];
            if (orow >= 0 && ocol >= 0) {
                Qoo(orow, ocol) += v;
                if (orow != ocol) Qoo(ocol, orow) += v;
            } else if (urow >= 0 && ucol >= 0) {
                uu.emplace_back(urow, ucol, v);
                // Duplicate triplets are summed, so a diagonal entry must be added once or it
                // would double.
                if (urow != ucol) uu.emplace_back(ucol, urow, v);
            } else if (urow >= 0 && ocol >= 0) {
                // Quo has unobserved rows and observed columns; whichever way round the entry lies
                // in the upper triangle, it lands there once, so the next branch swaps the
                // indices.
                uo.emplace_back(urow, ocol, v);
            } else if (orow >= 0 && ucol >= 0) {
                uo.emplace_back(ucol, orow, v);
            }
        }
    }

    // With no unobserved animals Qoo is already the wanted precision, and the elimination is left
    // out.
    if (nu > 0) {
        SpMat Quu(nu, nu), Quo(nu, m);
        Quu.setFromTriplets(uu.begin(), uu.end());
        Quo.setFromTriplets(uo.begin(), uo.end());
        Quu.makeCompressed();
        Quo.makeCompressed();
        uu = {};
        uo = {};
        SparseInverseSolver solver;
        solver.backend = resolve_mme_solver_backend(true, MME_BACKEND_LDLT, Quu, false, false);
        solver.use_float32 = 1;
        // The caller's limits are bounded: at least 50 iterations, and a tolerance no tighter than
        // 1e-10.
        solver.pcg_maxit = std::max(maxit, 50);
        solver.pcg_tol = std::max(tol, 1e-10);
        if (!solver.factorize(Quu)) throw std::runtime_error("Reduced-precision Quu factorization/initialization failed");
        const bool pcg = solver.backend == MME_BACKEND_PCG;
        result.source = std::string("Reduced-precision observed A22 from Ainv [") + (pcg ? "pcg" : "ldlt") + "]";
        int block = 24;
        if (pcg) {
            result.approximate = true;
            result.notes.push_back(
                "Observed-only A22 was reconstructed from Ainv by reduced-precision elimination with iterative solves "
                "on the unobserved block; treat this route as approximate/experimental on very large pedigree graphs.");
            log << "   ⚠️  Reduced-precision Quu uses iterative solves; this A22 reconstruction is "
                   "approximate/experimental.\n";
            block = 8;
        } else {
            log << "   ✓ Reduced-precision Quu factorized by LDLT\n";
        }
        const int progress = std::max(block, m / 10);
        const SpMat Qou = Quo.transpose();
        Eigen::MatrixXd R, X;
        for (int g = 0; g < m; g += block) {
            const int w = std::min(block, m - g);
            R = Eigen::MatrixXd(Quo.middleCols(g, w));
            if (!solver.solve(R, X))
                throw std::runtime_error("Reduced-precision Quu solve failed at observed block starting " +
                                         std::to_string(g + 1));
            // X holds this block's columns of Quu^-1 Quo, so the Schur complement is completed
            // columnwise and the full nu x m solution need not be stored. For Qoo = 2, Quo = -1
            // and Quu = 2 it leaves 1.5, whose inverse 0.667 is the observed entry of the full 2 x
            // 2 inverse.
            Qoo.middleCols(g, w).noalias() -= Qou * X;
            const int done = g + w;
            if (done % progress == 0 || done == m)
                log << "   Reduced-precision columns completed: " << done << " / " << m << "\n";
        }
    }

    // The subtraction is made one column block at a time, so solve errors can leave Qoo slightly
    // unsymmetric; averaging restores symmetry before the symmetric factorisation.
    Qoo = symmetrised(Qoo);
    result.A22 = invert_with_ridge(Qoo);  // mirrored, so exactly symmetric
    if (result.source.empty()) result.source = "Reduced-precision observed A22 from Ainv [exact]";
    return result;
}

}  // namespace quennix
