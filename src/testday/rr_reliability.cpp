/*
 * Computes each animal's prediction error covariance for its genetic and PE coefficients as prior
 * minus C'PC, where C is the covariance of the records with those coefficients. Animals are taken
 * in blocks: C is filled, solved against the Cholesky factor of V, and then split into b x b
 * results per animal. The fixed effects enter through T = L^-1 X, computed once and shared by all
 * the blocks. The result matrices start as NaN, and ok is set only after the last block.
 */
#include "testday/rr_reliability.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "numerics/dense_cholesky.h"
#include "numerics/parallel_threshold.h"
#include "report/reliability_stats.h"

namespace quennix {

namespace {

constexpr double NOT_COMPUTED = std::numeric_limits<double>::quiet_NaN();

// Kinship rows' records as offsets into one list (records ascending per row).
struct RecordsByRow {
    // start has N + 1 entries; the records of row a are records[start[a]] up to, but not
    // including, records[start[a + 1]].
    std::vector<std::int64_t> start, records;
};

// A counting sort in two passes. For record_kin_index {2, 0, 2} and N = 3 the counts {0, 1, 0, 2}
// sum to start = {0, 1, 1, 3}, and records becomes {1, 0, 2}. Rows outside the kinship are skipped
// in both passes, so the counts stay in step.
RecordsByRow records_by_kinship_row(const DenseTestDayRRData& data, std::int64_t N) {
    RecordsByRow out;
    out.start.assign(static_cast<std::size_t>(N) + 1, 0);
    const auto in_range = [N](std::int64_t row) { return row >= 0 && row < N; };
    for (std::int64_t row : data.record_kin_index)
        if (in_range(row)) ++out.start[static_cast<std::size_t>(row) + 1];
    for (std::int64_t a = 0; a < N; ++a)
        out.start[static_cast<std::size_t>(a) + 1] += out.start[static_cast<std::size_t>(a)];
    out.records.resize(static_cast<std::size_t>(out.start.back()));
    // A moving copy of the offsets, because start itself must still mark the row limits
    // afterwards.
    std::vector<std::int64_t> next(out.start.begin(), out.start.end() - 1);
    for (std::size_t i = 0; i < data.record_kin_index.size(); ++i) {
        const std::int64_t row = data.record_kin_index[i];
        if (in_range(row))
            out.records[static_cast<std::size_t>(next[static_cast<std::size_t>(row)]++)] = static_cast<std::int64_t>(i);
    }
    return out;
}

bool sizes_agree(const Eigen::MatrixXd& K, const DenseTestDayRRData& data, const TestDayRRDenseEval& eval) {
    const Eigen::Index n = data.n_records, b = data.n_coef;
    return K.rows() == K.cols() && K.rows() == data.n_ids && b > 0 && data.X.rows() == n && data.Phi.rows() == n &&
           data.Phi.cols() == b && static_cast<Eigen::Index>(data.record_kin_index.size()) == n && eval.ok &&
           eval.cholV.rows() == n && eval.Ka.rows() == b && eval.Ka.cols() == b && eval.Kpe.rows() == b &&
           eval.Kpe.cols() == b;
}

// The PEV and reliability of one coefficient from its error variance and its
// prior: the PEV held within [0, prior]; no prior, no reliability.
void store_coefficient(double error_var, double prior, double& pev, double& rel) {
    const double v = prior > 0.0 ? prior : 0.0;
    double p = error_var;
    // Without the isfinite test a NaN would come out of std::max(0.0, NaN) as 0. An error variance
    // of 5.2 with prior 5 is held at 5, and one of -0.1 becomes 0.
    if (std::isfinite(p)) p = std::max(0.0, std::min(p, v));  // NaN stays NaN: never a known animal
    pev = p;
    rel = v > 0.0 ? reliability_from_pev(p, v) : NOT_COMPUTED;
}

// Blocks are stored row by row although Eigen matrices are column-major by default; block_form in
// rr_prediction_files.cpp reads them by this index.
void store_block(const Eigen::MatrixXd& B, std::int64_t a, std::vector<double>& blocks) {
    const Eigen::Index b = B.rows();
    const std::size_t at = static_cast<std::size_t>(a) * static_cast<std::size_t>(b * b);
    for (Eigen::Index k = 0; k < b; ++k)
        for (Eigen::Index l = 0; l < b; ++l) blocks[at + static_cast<std::size_t>(k * b + l)] = B(k, l);
}

}  // namespace

std::int64_t rr_reliability_block_size(std::int64_t n_records, std::int64_t n_ids) {
    constexpr std::int64_t BLOCK_BUDGET_BYTES = 96LL << 20;
    constexpr std::int64_t BYTES_PER_RECORD_AND_ANIMAL = 32;
    constexpr std::int64_t MIN_BLOCK = 8, MAX_BLOCK = 192;
    // With 1000 records 3145 animals fit and the cap gives 192; with 100000 records 31 fit; with
    // 1000000 only 3 fit and the minimum raises it to 8. The result never exceeds n_ids.
    const std::int64_t fits = BLOCK_BUDGET_BYTES / (BYTES_PER_RECORD_AND_ANIMAL * std::max<std::int64_t>(n_records, 1));
    return std::min(n_ids, std::max(MIN_BLOCK, std::min(MAX_BLOCK, std::max<std::int64_t>(1, fits))));
}

TestDayRRReliabilityStats computeDenseTestDayRRReliabilityExactP(const Eigen::MatrixXd& K,
                                                                 const DenseTestDayRRData& data,
                                                                 const TestDayRRDenseEval& eval, std::ostream& log) {
    TestDayRRReliabilityStats stats;
    if (!sizes_agree(K, data, eval)) return stats;
    log << "🔎 Computing random-regression coefficient PEV/Reliability from final exact P-operator...\n";
    const Eigen::Index n = data.n_records, b = data.n_coef, p = data.X.cols();
    const std::int64_t N = K.rows();
    if (eval.cholV.info() != Eigen::Success) {
        // The factor is read only after this check, since matrixLLT holds no valid factor when the
        // factorisation failed.
        log << "   ⚠️  RR reliability skipped: final V factorization failed.\n";
        return stats;
    }
    const Eigen::MatrixXd& L = eval.cholV.matrixLLT();  // lower triangle: the factor of V
    const Eigen::MatrixXd& XtVinvX_inv = eval.XtVinvX_inv;
    if (XtVinvX_inv.rows() != p || XtVinvX_inv.cols() != p || !XtVinvX_inv.allFinite()) return stats;

    // With T, the fixed-effect part of C'PC needs no further solve: X'V^-1 C is T'W for W = L^-1
    // C.
    Eigen::MatrixXd T = data.X;  // L^-1 X
    cholesky_forward_in_place(L, T);

    const std::int64_t block = rr_reliability_block_size(n, N);
    log << "   Exact RR PEV blocks: " << block << " animals per solve block.\n";

    const std::size_t cells = static_cast<std::size_t>(N) * static_cast<std::size_t>(b * b);
    stats.pev_genetic = Eigen::MatrixXd::Constant(N, b, NOT_COMPUTED);
    stats.rel_genetic = Eigen::MatrixXd::Constant(N, b, NOT_COMPUTED);
    stats.pev_pe = Eigen::MatrixXd::Constant(N, b, NOT_COMPUTED);
    stats.rel_pe = Eigen::MatrixXd::Constant(N, b, NOT_COMPUTED);
    stats.pev_block_genetic.assign(cells, NOT_COMPUTED);
    stats.pev_block_pe.assign(cells, NOT_COMPUTED);
    stats.pev_block_cross.assign(cells, NOT_COMPUTED);

    const RecordsByRow by_row = records_by_kinship_row(data, N);
    const Eigen::MatrixXd G = data.Phi * eval.Ka;   // G(i, k) = phi_i' Ka e_k
    const Eigen::MatrixXd H = data.Phi * eval.Kpe;  // H(i, k) = phi_i' Kpe e_k
    const auto n_records_of = [&by_row](std::int64_t a) {
        return by_row.start[static_cast<std::size_t>(a) + 1] - by_row.start[static_cast<std::size_t>(a)];
    };

    // Per block: Wg = L^-1 Cg (n x m b) and, for the animals with records,
    // Wp = L^-1 Cp. Cp is 0 above the block's first record, and so is L^-1 Cp:
    // Wp holds only the rows from there on and is solved with the trailing
    // part of L.
    Eigen::MatrixXd Wg, Wp;
    std::vector<Eigen::Index> pe_slot;  // column block of the animal in Wp, -1 without records
    for (std::int64_t a0 = 0; a0 < N; a0 += block) {
        const std::int64_t m = std::min(block, N - a0);
        pe_slot.assign(static_cast<std::size_t>(m), -1);
        // If no animal of the block has records, first_row stays n, so tail is 0, Wp is empty and
        // its solve is skipped.
        Eigen::Index recorded = 0, first_row = n;
        for (std::int64_t j = 0; j < m; ++j) {
            const std::int64_t a = a0 + j;
            if (n_records_of(a) == 0) continue;
            pe_slot[static_cast<std::size_t>(j)] = recorded++;
            const std::size_t first = static_cast<std::size_t>(by_row.start[static_cast<std::size_t>(a)]);
            // Records are ascending within a row, so the first one listed is the animal's
            // smallest.
            const std::int64_t first_record = by_row.records[first];
            first_row = std::min<Eigen::Index>(first_row, first_record);
        }
        const Eigen::Index tail = n - first_row;
        // The buffers are reused between blocks, and the fill below skips zero kinships and other
        // animals' records, so old values must be cleared here.
        Wg.setZero(n, m * b);
        Wp.setZero(tail, recorded * b);
#pragma omp parallel for schedule(dynamic, 4) if (m * n >= PARALLEL_MIN_ITEMS)
        for (std::int64_t j = 0; j < m; ++j) {
            // Each j writes its own b columns of Wg and, through its slot, of Wp, so the threads
            // share no output.
            const std::int64_t a = a0 + j;
            const auto K_col = K.col(a);  // K(k(i), a): the kinship of record i's animal with a
            for (Eigen::Index i = 0; i < n; ++i) {
                const std::int64_t row = data.record_kin_index[static_cast<std::size_t>(i)];
                if (row < 0 || row >= N) continue;
                const double kin = K_col[row];
                if (kin != 0.0) Wg.row(i).segment(j * b, b) = kin * G.row(i);
            }
            const Eigen::Index slot = pe_slot[static_cast<std::size_t>(j)];
            for (std::int64_t u = by_row.start[static_cast<std::size_t>(a)];
                 u < by_row.start[static_cast<std::size_t>(a) + 1]; ++u) {
                const Eigen::Index i = by_row.records[static_cast<std::size_t>(u)];
                // PE effects are not shared between animals, so only the animal's own records have
                // a nonzero row, and no kinship factor applies. The row index is shifted because
                // Wp starts at first_row.
                Wp.row(i - first_row).segment(slot * b, b) = H.row(i);
            }
        }
        cholesky_forward_in_place(L, Wg);  // dtrsm, many right-hand sides at once
        // With n = 10 and first_row = 7, tail is 3, and the last 3 x 3 corner of L is enough:
        // forward substitution leaves the leading zeros at 0.
        if (recorded > 0) cholesky_forward_in_place(L.bottomRightCorner(tail, tail), Wp);

        // Each animal's b x b blocks of C' P C, on one thread each, so the sums
        // do not depend on the thread count.
#pragma omp parallel for schedule(dynamic, 4) if (m * n * b >= PARALLEL_MIN_ITEMS)
        for (std::int64_t j = 0; j < m; ++j) {
            const std::int64_t a = a0 + j;
            const auto Wg_a = Wg.middleCols(j * b, b);
            // W'W is C'V^-1 C; subtracting U'(X'V^-1 X)^-1 U, with U = T'W, turns it into C'PC.
            // Without fixed effects the first term is already the answer.
            Eigen::MatrixXd Qgg = Wg_a.transpose() * Wg_a, Ug;
            if (p > 0) {
                Ug = T.transpose() * Wg_a;
                Qgg.noalias() -= Ug.transpose() * (XtVinvX_inv * Ug);
            }
            const double Kaa = K(a, a) > 0.0 ? K(a, a) : 0.0;
            const Eigen::MatrixXd Sg = Kaa * eval.Ka;
            Eigen::MatrixXd Bg = Sg - Qgg;
            // Rounding can leave the two triangles slightly different, so they are averaged.
            // eval() forms the result before Bg, which is also an operand, is overwritten.
            Bg = (0.5 * (Bg + Bg.transpose())).eval();
            // These are the values for an animal without records: its PE error variance is the
            // full prior Kpe and its cross block is 0. Records only change them below.
            Eigen::MatrixXd Bp = eval.Kpe, Bx = Eigen::MatrixXd::Zero(b, b);
            const Eigen::Index slot = pe_slot[static_cast<std::size_t>(j)];
            if (slot >= 0) {
                const auto Wp_a = Wp.middleCols(slot * b, b);
                Eigen::MatrixXd Qpp = Wp_a.transpose() * Wp_a;
                // Wp lacks the rows above first_row, where it would be 0, so only the last `tail`
                // rows of Wg contribute, and they line up with Wp.
                Eigen::MatrixXd Qgp = Wg_a.bottomRows(tail).transpose() * Wp_a;
                if (p > 0) {
                    const Eigen::MatrixXd Up = T.bottomRows(tail).transpose() * Wp_a;
                    const Eigen::MatrixXd MUp = XtVinvX_inv * Up;
                    Qpp.noalias() -= Up.transpose() * MUp;
                    Qgp.noalias() -= Ug.transpose() * MUp;
                }
                Bp -= Qpp;
                Bp = (0.5 * (Bp + Bp.transpose())).eval();
                // Genetic and PE effects have no prior covariance, so the cross block is 0 minus
                // its part of C'PC.
                Bx = -Qgp;
            }
            store_block(Bg, a, stats.pev_block_genetic);
            store_block(Bp, a, stats.pev_block_pe);
            store_block(Bx, a, stats.pev_block_cross);
            for (Eigen::Index k = 0; k < b; ++k) {
                // Only these diagonal values are clamped to the prior; the stored blocks keep the
                // unclamped numbers, which the curve and 305-day PEVs are built from.
                store_coefficient(Bg(k, k), Sg(k, k), stats.pev_genetic(a, k), stats.rel_genetic(a, k));
                store_coefficient(Bp(k, k), eval.Kpe(k, k), stats.pev_pe(a, k), stats.rel_pe(a, k));
            }
        }
    }
    stats.n_ids = static_cast<int>(N);
    stats.n_coef = static_cast<int>(b);
    stats.ok = true;
    log << "   ✓ Reliability calculated for " << N << " animals across " << b << " RR coefficients.\n";
    return stats;
}

}  // namespace quennix
