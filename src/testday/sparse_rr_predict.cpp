/*
 * Solves the mixed-model equations once at given covariances, then reads prediction-error
 * covariances off the selected inverse of the same matrix. The solver is the state the two steps
 * share: the BLUP step leaves it set up at (Ka, Kpe, resid_var), and the reliability step refuses
 * to run unless it still stands at that point. The reliability call therefore comes after the
 * solve, with the same three arguments and no other set-up between them. Both steps address
 * unknowns by the layout p + k N + a for genetic coefficients, with PE ones N b places further on.
 */
#include "testday/sparse_rr_predict.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "core/run_log.h"
#include "mme/unit_solves.h"
#include "numerics/selected_inverse.h"
#include "report/reliability_stats.h"

namespace quennix {

// Each failure returns before any field is assigned, so a result that is not ok has empty matrices
// rather than partial ones.
BLUPSolTestDayRR solve_blup_test_day_rr_uni(const SpMat& Ainv, const SparseTestDayRRData& d, const Eigen::MatrixXd& Ka,
                                            const Eigen::MatrixXd& Kpe, const Eigen::VectorXd& resid_var,
                                            CSolver& solver) {
    BLUPSolTestDayRR out;
    Eigen::VectorXd w;
    // The build checks the classes too; the weights are needed here anyway.
    if (!rr_record_weights(d, resid_var, w)) return out;
    if (!build_C_and_factorize_test_day_rr_uni(Ainv, d, Ka, Kpe, resid_var, solver, false)) return out;
    const Eigen::VectorXd weighted_y = d.y.cwiseProduct(w);
    Eigen::VectorXd rhs, x;
    Wt_times_vec_test_day_rr(d, weighted_y, rhs);
    // The length check has to precede the maps below, which read x through a raw pointer and have
    // no bounds of their own.
    if (!solver.solve(rhs, x) || x.size() != rhs.size() || !x.allFinite()) return out;
    const Eigen::Index p = d.n_fixed, N = d.n_ids, b = d.n_coef;
    out.beta = x.head(p);
    // Column-major storage matches the coefficient-major unknowns, so a plain map is enough. With
    // p = 2, N = 3, b = 2 the genetic part starts at x[2], coefficient 1 of ID 0 is x[5], and the
    // PE part starts at x[8].
    out.genetic_coef = Eigen::Map<const Eigen::MatrixXd>(x.data() + p, N, b);
    out.pe_coef = Eigen::Map<const Eigen::MatrixXd>(x.data() + p + N * b, N, b);
    out.ok = true;
    return out;
}

namespace {

// (C^-1)(i, j), 0 off the factor's pattern: the only such entries read here
// are the genetic-PE cross entries of an animal without records, whose PE
// coefficients C couples to nothing but each other.
double inverse_entry(const SelectedInverse& Z, std::int64_t i, std::int64_t j) {
    double v = 0.0;
    return Z.entry(i, j, &v) ? v : 0.0;
}

// PEV and reliability of one coefficient from its diagonal of C^-1 and its
// prior: NaN for both when the diagonal is not a finite positive number
// (counted), the PEV held at most at a positive prior, no reliability
// without one.
void store_coefficient(double diagonal, double prior, double& pev, double& rel, std::int64_t& not_positive) {
    // Written as a negated comparison so that a NaN diagonal also lands here. Returning without a
    // write leaves the NaN the caller filled in.
    if (!(diagonal > 0.0) || !std::isfinite(diagonal)) {
        ++not_positive;
        return;
    }
    // A diagonal of 1.2 against a prior of 1.0 is stored as 1.0; the reliability is then computed
    // from this capped value.
    pev = prior > 0.0 ? std::min(diagonal, prior) : diagonal;
    rel = prior > 0.0 ? reliability_from_pev(pev, prior) : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

TestDayRRReliabilityStats computeMMETestDayRRReliability(CSolver& solver, const SparseTestDayRRData& d,
                                                         const Eigen::MatrixXd& Ka, const Eigen::MatrixXd& Kpe,
                                                         const Eigen::VectorXd& resid_var, Logger& log,
                                                         SelectedInverse* keep) {
    const std::int64_t p = d.n_fixed, N = d.n_ids, b = d.n_coef;
    if (N <= 0 || b <= 0 || p < 0 || Ka.rows() != b || Ka.cols() != b || Kpe.rows() != b || Kpe.cols() != b)
        return TestDayRRReliabilityStats();
    log << "🔎 Computing RR coefficient PEV/Reliability from sparse MME inverse diagonal...\n";
    if (!solver.set_up_at(test_day_rr_setup_point(Ka, Kpe, resid_var))) {
        log << "   ⚠️  RR reliability skipped: the MME coefficient matrix is not set up at the reported variance "
               "components.\n";
        return TestDayRRReliabilityStats();
    }
    SelectedInverse Z;
    switch (selected_inverse_of_C(solver, test_day_rr_mme_dimension(d), Z, log)) {
        case SelectedInverseOutcome::OK: break;
        case SelectedInverseOutcome::BEYOND_BUDGET:
            log << "   ⚠️  RR reliability skipped: the factor of the MME coefficient matrix does not fit in memory; "
                   "the files keep their plain layout.\n";
            return TestDayRRReliabilityStats();
        case SelectedInverseOutcome::FAILED:
            log << "   ⚠️  RR reliability skipped: no selected inverse of the MME coefficient matrix.\n";
            return TestDayRRReliabilityStats();
    }

    const double nan = std::numeric_limits<double>::quiet_NaN();
    TestDayRRReliabilityStats s;
    s.n_ids = static_cast<int>(N);
    s.n_coef = static_cast<int>(b);
    // This fill is what store_coefficient relies on when it rejects a diagonal.
    s.pev_genetic = s.rel_genetic = s.pev_pe = s.rel_pe = Eigen::MatrixXd::Constant(N, b, nan);
    // The factors are 64-bit, so the product is too: N = 100,000,000 with b = 5 gives 2.5e9
    // values, beyond a 32-bit int although 2 N b still fits one.
    const std::size_t block_values = static_cast<std::size_t>(N * b * b);
    s.pev_block_genetic.assign(block_values, nan);
    s.pev_block_pe.assign(block_values, nan);
    s.pev_block_cross.assign(block_values, nan);
    // The only tally the threads share, hence the reduction; otherwise an iteration writes just
    // row i and block i.
    std::int64_t not_positive = 0;
#pragma omp parallel for schedule(static) reduction(+ : not_positive) if (N > 4096)
    for (std::int64_t i = 0; i < N; ++i) {
        // Blocks lie one after another by ID, each row-major: for b = 3, entry (1, 2) of ID 2 is
        // at 18 + 3 + 2 = 23.
        const std::int64_t at = i * b * b;
        for (std::int64_t r = 0; r < b; ++r) {
            const std::int64_t g_r = p + r * N + i, e_r = p + N * b + r * N + i;
            for (std::int64_t c = 0; c < b; ++c) {
                const std::int64_t g_c = p + c * N + i, e_c = p + N * b + c * N + i;
                const std::size_t k = static_cast<std::size_t>(at + r * b + c);
                s.pev_block_genetic[k] = inverse_entry(Z, g_r, g_c);
                s.pev_block_pe[k] = inverse_entry(Z, e_r, e_c);
                // Rows are genetic and columns PE, so this block need not be symmetric and all b x
                // b entries are kept.
                s.pev_block_cross[k] = inverse_entry(Z, g_r, e_c);
            }
            const std::size_t diag = static_cast<std::size_t>(at + r * b + r);
            // The cap at the prior applies to the PEV matrix alone; the block keeps the raw
            // diagonal, so the two can differ.
            store_coefficient(s.pev_block_genetic[diag], Ka(r, r), s.pev_genetic(i, r), s.rel_genetic(i, r),
                              not_positive);
            store_coefficient(s.pev_block_pe[diag], Kpe(r, r), s.pev_pe(i, r), s.rel_pe(i, r), not_positive);
        }
    }
    if (not_positive > 0)
        log << "   ⚠️  " << not_positive
            << " RR coefficients have a non-positive or non-finite diagonal of the MME inverse; their PEV and "
               "reliability are reported as NaN.\n";
    s.ok = true;
    // Moving comes last because the loop above reads Z. On the early returns `keep` is left
    // untouched.
    if (keep != nullptr) *keep = std::move(Z);
    log << "   ✓ Reliability calculated for " << N << " animals across " << b << " RR coefficients.\n";
    return s;
}

}  // namespace quennix
