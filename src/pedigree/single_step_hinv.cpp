/*
 * Builds the single-step H-inverse by adding a dense correction to the genotyped rows and columns
 * of a sparse A-inverse. Hinv_from_existing_A_and_Ainv checks sizes and values first, then maps
 * each genotype ID to its A-inverse row. G and A22 are blended, both dense matrices are inverted,
 * and their weighted difference D overwrites one of the inverses. add_genotyped_block then merges
 * D with the sparse columns in two passes, counting before filling, so that threads can write the
 * result without locks. Large inputs are moved and released along the way to hold down peak
 * memory.
 */
#include "pedigree/single_step_hinv.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <ostream>
#include <stdexcept>
#include <unordered_map>

#include "core/id_positions.h"
#include "numerics/parallel_threshold.h"
#include "numerics/lower_tiles.h"
#include "numerics/symmetric_lapack.h"

namespace quennix {

namespace {

// Walks stored entries only, since positions that are not stored are zero and so finite. Each
// thread keeps its own flag and the reduction joins them with &&; up to 1,048,576 entries the loop
// stays on one thread.
bool values_finite(const SparseInverseF& M) {
    const std::int64_t columns = M.outerSize();
    bool finite = true;
#pragma omp parallel for schedule(static) reduction(&& : finite) if (M.nonZeros() > (1 << 20))
    for (std::int64_t c = 0; c < columns; ++c)
        for (SparseInverseF::InnerIterator it(M, c); it; ++it) finite = finite && std::isfinite(it.value());
    return finite;
}

// allFinite column by column on the OpenMP threads: one thread over m x m takes
// a noticeable share of the run when m is in the thousands.
template <typename Matrix>
bool dense_finite(const Matrix& M) {
    const std::int64_t columns = M.cols();
    bool finite = true;
#pragma omp parallel for schedule(static) reduction(&& : finite) if (M.size() > (1 << 20))
    for (std::int64_t j = 0; j < columns; ++j) finite = finite && M.col(j).allFinite();
    return finite;
}

// The inverse of a symmetric matrix through LAPACK, or the error "LDLT failed
// on <name>"; a warning on `report` when the matrix is not positive definite.
Eigen::MatrixXd inverse_or_fail(Eigen::MatrixXd M, const std::string& name, std::ostream* report) {
    // M arrives by value, so a caller that moves its matrix in hands over the storage instead of a
    // copy. The usable check has to come before take_inverse; a matrix that is merely not positive
    // definite still goes on to be inverted.
    SymmetricFactor<double> factor(std::move(M));
    if (!factor.usable()) throw std::runtime_error("LDLT failed on " + name);
    if (!factor.positive_definite() && report)
        *report << "⚠️  " << name << " is not positive definite, so neither is the H-inverse.\n";
    return factor.take_inverse();
}

// Ainv + P D P' with D (m x m, genotype order, exactly symmetric) at the
// genotyped positions gpos: each column is Ainv's column merged with the dense
// column of D when the column's individual is genotyped. Rows ascend within each
// column; where both have an entry the float values are added.
SparseInverseF add_genotyped_block(const SparseInverseF& Ainv, const Eigen::MatrixXd& D,
                                   const std::vector<std::int64_t>& gpos) {
    const std::int64_t n = Ainv.rows();
    const auto m = static_cast<std::int64_t>(gpos.size());
    // Reverse of gpos: the genotype index for each row of Ainv, or -1 for an individual without
    // genotype. With n = 5 and gpos = {3, 1} it becomes {-1, 1, -1, 0, -1}.
    std::vector<std::int64_t> genotype_of(static_cast<std::size_t>(n), -1);
    for (std::int64_t j = 0; j < m; ++j) genotype_of[static_cast<std::size_t>(gpos[j])] = j;
    // The genotyped individuals in row order, as each merged column needs them.
    std::vector<std::int64_t> by_row(static_cast<std::size_t>(m));
    std::iota(by_row.begin(), by_row.end(), std::int64_t{0});
    // For gpos = {3, 1} this gives by_row = {1, 0}, which visits rows 1 and 3 in that order. The
    // merge below relies on this ascending order, and on gpos holding no position twice.
    std::sort(by_row.begin(), by_row.end(), [&gpos](std::int64_t a, std::int64_t b) { return gpos[a] < gpos[b]; });

    // First pass: the exact size of each merged column, so that the arrays are allocated once and
    // each column's place is known before filling.
    std::vector<std::int64_t> count(static_cast<std::size_t>(n));
#pragma omp parallel for schedule(dynamic, 1024) if (n >= PARALLEL_MIN_ITEMS)
    for (std::int64_t c = 0; c < n; ++c) {
        std::int64_t entries = 0, shared = 0;
        for (SparseInverseF::InnerIterator it(Ainv, c); it; ++it) {
            ++entries;
            if (genotype_of[static_cast<std::size_t>(it.row())] >= 0) ++shared;
        }
        // The size of the union of two row sets. A genotyped column with 4 stored entries, 2 of
        // them in genotyped rows, and m = 3 needs 4 + 3 - 2 = 5 places; a column without genotype
        // keeps its own count.
        count[c] = entries + (genotype_of[c] >= 0 ? m - shared : 0);
    }
    // Summed in 64 bits and checked before the counts are narrowed to the 32-bit column starts
    // below, which could otherwise overflow.
    std::int64_t stored = 0;
    for (const std::int64_t k : count) stored += k;
    if (stored > std::numeric_limits<std::int32_t>::max())
        throw std::runtime_error("H-inverse would hold " + std::to_string(stored) +
                                 " entries, more than 32-bit indices can address");

    SparseInverseF result(n, n);
    result.resizeNonZeros(stored);
    std::int32_t* outer = result.outerIndexPtr();
    outer[0] = 0;
    // Running sum of the counts: 2, 5, 3 gives starts 0, 2, 7, 10. Each column then owns a
    // separate range of rows and values, so the second pass needs no locking. It must store
    // exactly as many entries as were counted.
    for (std::int64_t c = 0; c < n; ++c) outer[c + 1] = static_cast<std::int32_t>(outer[c] + count[c]);
    std::int32_t* rows = result.innerIndexPtr();
    float* values = result.valuePtr();
#pragma omp parallel for schedule(dynamic, 64) if (n >= PARALLEL_MIN_ITEMS)
    for (std::int64_t c = 0; c < n; ++c) {
        std::int64_t at = outer[c];
        SparseInverseF::InnerIterator it(Ainv, c);
        const std::int64_t jc = genotype_of[c];
        if (jc >= 0) {
            for (std::int64_t k = 0; k < m; ++k) {
                const std::int64_t jr = by_row[k];
                const std::int64_t r = gpos[jr];
                // Copies the A-inverse entries that lie above the next genotyped row. This needs
                // the rows of Ainv to ascend within the column.
                for (; it && it.row() < r; ++it, ++at) {
                    rows[at] = static_cast<std::int32_t>(it.row());
                    values[at] = it.value();
                }
                const auto v = static_cast<float>(D(jr, jc));
                rows[at] = static_cast<std::int32_t>(r);
                // Where both sides hold row r, the sum takes one place and the iterator moves on,
                // so the row is not written a second time by a later copy loop.
                if (it && it.row() == r) {
                    values[at] = it.value() + v;
                    ++it;
                } else {
                    values[at] = v;
                }
                ++at;
            }
        }
        // What remains below the last genotyped row, or the whole column when the individual has
        // no genotype.
        for (; it; ++it, ++at) {
            rows[at] = static_cast<std::int32_t>(it.row());
            values[at] = it.value();
        }
    }
    return result;
}

}  // namespace

std::vector<std::int64_t> genotyped_positions(const std::vector<std::string>& ainv_ids,
                                              const std::vector<std::string>& geno_ids) {
    const IdPositions ainv_index = unique_id_positions(ainv_ids, "A_names");
    std::vector<std::int64_t> gpos(geno_ids.size());
    // Marks rows already claimed by a genotype ID. The index rules out repeats among the A-inverse
    // IDs only, so repeats among the genotype IDs have to be caught here.
    std::vector<char> taken(ainv_ids.size(), 0);
    for (std::size_t j = 0; j < geno_ids.size(); ++j) {
        const auto it = ainv_index.find(geno_ids[j]);
        if (it == ainv_index.end()) throw std::runtime_error("Genotyped ID not found in A_names: " + geno_ids[j]);
        // One individual twice in G would make both blended blocks singular.
        if (taken[static_cast<std::size_t>(it->second)]++)
            throw std::runtime_error("Duplicate ID in G_names: " + geno_ids[j]);
        gpos[j] = it->second;
    }
    return gpos;
}

SparseMatrixWithIDsF Hinv_from_existing_A_and_Ainv(const SparseInverseF& Ainv, const std::vector<std::string>& ainv_ids,
                                                   Eigen::MatrixXd A22, Eigen::MatrixXf G,
                                                   const std::vector<std::string>& geno_ids, float tau, float omega,
                                                   float w, float e, std::ostream* report) {
    // Dimensions are compared before any element is read, because the loops below index A22, G and
    // the ID lists by n and m without further checks.
    const std::int64_t n = Ainv.rows();
    const std::int64_t m = G.rows();
    if (Ainv.cols() != n) throw std::runtime_error("Ainv must be square");
    if (static_cast<std::int64_t>(ainv_ids.size()) != n) throw std::runtime_error("A_names size != Ainv dim");
    if (G.cols() != m) throw std::runtime_error("G must be square");
    if (static_cast<std::int64_t>(geno_ids.size()) != m) throw std::runtime_error("G_names size != G dim");
    if (A22.rows() != m || A22.cols() != m) throw std::runtime_error("A22 dim != G dim");
    if (!std::isfinite(tau) || !std::isfinite(omega) || !std::isfinite(w) || !std::isfinite(e))
        throw std::runtime_error("tau, omega, blend weight and ridge must be finite");
    if (!values_finite(Ainv)) throw std::runtime_error("Ainv has non-finite values");
    if (!dense_finite(G)) throw std::runtime_error("G matrix has non-finite values");
    if (!dense_finite(A22)) throw std::runtime_error("A matrix has non-finite values");
    const std::vector<std::int64_t> gpos = genotyped_positions(ainv_ids, geno_ids);

    // Gblend = (1 - w) G + w A22 + e I from the symmetric parts of G and A22, in
    // a matrix of its own; G is released once it is in.
    const double wd = w;
    Eigen::MatrixXd G_blend(m, m);
    for_lower_pairs_in_tiles(m, [&](std::int64_t i, std::int64_t j) {
        // Both mirrored elements are read before either is overwritten, so the average uses the
        // original values: 0.2 and 0.4 become 0.3 on both sides. A22 itself is made symmetric
        // here, ready for its own inversion.
        const double a = 0.5 * (A22(i, j) + A22(j, i));
        const double g = 0.5 * (static_cast<double>(G(i, j)) + static_cast<double>(G(j, i)));
        A22(i, j) = A22(j, i) = a;
        // With w = 0.05, g = 1.02 and a = 1.00 the blend is 0.95 * 1.02 + 0.05 * 1.00 = 1.019; on
        // the diagonal a ridge of 1e-6 makes it 1.019001.
        G_blend(i, j) = G_blend(j, i) = (1.0 - wd) * g + wd * a;
        if (i == j) G_blend(j, j) += static_cast<double>(e);
    });
    G = Eigen::MatrixXf();

    // A22 may be given up only now, since the blend above still read it.
    Eigen::MatrixXd A22_inv = inverse_or_fail(std::move(A22), "A22", report);
    Eigen::MatrixXd D = inverse_or_fail(std::move(G_blend), "Gblend", report);
    const double t = tau, o = omega;
    bool finite = true;
#pragma omp parallel for schedule(static) reduction(&& : finite) if (m * m >= PARALLEL_MIN_ITEMS)
    for (std::int64_t j = 0; j < m; ++j) {
        for (std::int64_t i = 0; i < m; ++i) {
            // D is overwritten in place, so no third m x m matrix is needed. With tau = omega = 1,
            // elements 1.5 and 1.2 leave 0.3.
            D(i, j) = t * D(i, j) - o * A22_inv(i, j);
            // Tested after narrowing to float, the precision of the result: 1e39 is finite as a
            // double but too large for a float.
            finite = finite && std::isfinite(static_cast<float>(D(i, j)));
        }
    }
    // Freed before the sparse result is allocated, so that the two do not add to the peak.
    A22_inv = Eigen::MatrixXd();
    if (!finite) throw std::runtime_error("H-inverse has non-finite values");

    SparseMatrixWithIDsF result;
    result.matrix = add_genotyped_block(Ainv, D, gpos);
    // Checked again because adding two finite floats in the merge can still overflow.
    if (!values_finite(result.matrix)) throw std::runtime_error("H-inverse has non-finite values");
    result.ids = ainv_ids;
    return result;
}

}  // namespace quennix
