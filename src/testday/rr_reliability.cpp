#include "testday/rr_reliability.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "numerics/dense_cholesky.h"
#include "report/reliability_stats.h"

namespace quennix {

namespace {

constexpr double NOT_COMPUTED = std::numeric_limits<double>::quiet_NaN();

// Kinship rows' records as offsets into one list (records ascending per row).
struct RecordsByRow {
    std::vector<std::int64_t> start, records;
};

RecordsByRow records_by_kinship_row(const DenseTestDayRRData& data, std::int64_t N) {
    RecordsByRow out;
    out.start.assign(static_cast<std::size_t>(N) + 1, 0);
    const auto in_range = [N](std::int64_t row) { return row >= 0 && row < N; };
    for (std::int64_t row : data.record_kin_index)
        if (in_range(row)) ++out.start[static_cast<std::size_t>(row) + 1];
    for (std::int64_t a = 0; a < N; ++a)
        out.start[static_cast<std::size_t>(a) + 1] += out.start[static_cast<std::size_t>(a)];
    out.records.resize(static_cast<std::size_t>(out.start.back()));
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
    if (std::isfinite(p)) p = std::max(0.0, std::min(p, v));  // NaN stays NaN: never a known animal
    pev = p;
    rel = v > 0.0 ? reliability_from_pev(p, v) : NOT_COMPUTED;
}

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
        log << "   ⚠️  RR reliability skipped: final V factorization failed.\n";
        return stats;
    }
    const Eigen::MatrixXd& L = eval.cholV.matrixLLT();  // lower triangle: the factor of V
    const Eigen::MatrixXd& XtVinvX_inv = eval.XtVinvX_inv;
    if (XtVinvX_inv.rows() != p || XtVinvX_inv.cols() != p || !XtVinvX_inv.allFinite()) return stats;

    Eigen::MatrixXd T = data.X;  // L^-1 X
    cholesky_forward_in_place(L, T);
    const Eigen::MatrixXd Tt = T.transpose();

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

    Eigen::MatrixXd W;  // one block's right-hand sides, then L^-1 of them
    std::vector<Eigen::Index> first_col;
    for (std::int64_t a0 = 0; a0 < N; a0 += block) {
        const std::int64_t m = std::min(block, N - a0);
        // Each animal's columns side by side: its b genetic columns, then its b
        // PE columns when it has records (those of the others are 0).
        first_col.assign(static_cast<std::size_t>(m) + 1, 0);
        for (std::int64_t j = 0; j < m; ++j)
            first_col[static_cast<std::size_t>(j) + 1] =
                first_col[static_cast<std::size_t>(j)] + (n_records_of(a0 + j) > 0 ? 2 * b : b);
        W.setZero(n, first_col.back());
        for (std::int64_t j = 0; j < m; ++j) {
            const std::int64_t a = a0 + j;
            const Eigen::Index c0 = first_col[static_cast<std::size_t>(j)];
            const auto Ka_col = K.col(a);  // K(k(i), a): the kinship of record i's animal with a
            for (Eigen::Index i = 0; i < n; ++i) {
                const std::int64_t row = data.record_kin_index[static_cast<std::size_t>(i)];
                if (row < 0 || row >= N) continue;
                const double kin = Ka_col[row];
                if (kin != 0.0) W.row(i).segment(c0, b) = kin * G.row(i);
            }
            for (std::int64_t u = by_row.start[static_cast<std::size_t>(a)];
                 u < by_row.start[static_cast<std::size_t>(a) + 1]; ++u) {
                const Eigen::Index i = by_row.records[static_cast<std::size_t>(u)];
                W.row(i).segment(c0 + b, b) = H.row(i);
            }
        }
        cholesky_forward_in_place(L, W);  // one dtrsm for the whole block

        for (std::int64_t j = 0; j < m; ++j) {
            const std::int64_t a = a0 + j;
            const Eigen::Index c0 = first_col[static_cast<std::size_t>(j)];
            const Eigen::Index width = first_col[static_cast<std::size_t>(j) + 1] - c0;
            const auto Wa = W.middleCols(c0, width);
            // C_a' P C_a over the animal's genetic and PE columns.
            Eigen::MatrixXd CPC = Wa.transpose() * Wa;
            if (p > 0) {
                const Eigen::MatrixXd U = Tt * Wa;
                CPC.noalias() -= U.transpose() * (XtVinvX_inv * U);
            }
            const double Kaa = K(a, a) > 0.0 ? K(a, a) : 0.0;
            const Eigen::MatrixXd Sg = Kaa * eval.Ka;
            Eigen::MatrixXd Bg = Sg - CPC.topLeftCorner(b, b);
            Bg = (0.5 * (Bg + Bg.transpose())).eval();
            Eigen::MatrixXd Bp = eval.Kpe, Bx = Eigen::MatrixXd::Zero(b, b);
            if (width == 2 * b) {
                Bp -= CPC.bottomRightCorner(b, b);
                Bp = (0.5 * (Bp + Bp.transpose())).eval();
                Bx = -CPC.topRightCorner(b, b);
            }
            store_block(Bg, a, stats.pev_block_genetic);
            store_block(Bp, a, stats.pev_block_pe);
            store_block(Bx, a, stats.pev_block_cross);
            for (Eigen::Index k = 0; k < b; ++k) {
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
