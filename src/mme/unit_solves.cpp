/*
 * Turns solves with C, or a selected inverse of its factor, into columns and diagonal entries of
 * C^-1, and those diagonals into PEV and reliability. The first half holds the column solvers:
 * they fill unit right-hand sides and hand them to the solver, one of them block by block with
 * work arrays carried over. The second half runs as a chain: a public reliability function checks
 * its input, a shared helper picks the selected inverse or the unit solves, and a last step writes
 * each effect's vectors. Two-effect models go through one common function that sets the solver up
 * at the reported point before anything is read from it.
 */
#include "mme/unit_solves.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/run_log.h"
#include "core/number_text.h"
#include "mme/deflated_starts.h"
#include "numerics/work_blocks.h"
#include "numerics/selected_inverse.h"
#include "numerics/sparse_cholesky.h"

namespace quennix {

// An index outside [0, n) is refused before x is touched, so a start held in x survives the
// refusal.
bool solve_unit_col(CSolver& solver, int n, int i, Eigen::VectorXd& x) {
    if (i < 0 || i >= n) return false;
    Eigen::VectorXd e = Eigen::VectorXd::Zero(n);
    e(i) = 1.0;
    return solver.solve(e, x);
}

bool solve_unit_block(const CSolver& solver, int n, int start, int count, Eigen::MatrixXd& X) {
    // The sum is taken in 64 bits: start 2000000000 with count 500000000 would overflow an int and
    // could pass the test. A count of 0 is accepted and gives a right-hand side without columns.
    if (start < 0 || count < 0 || static_cast<std::int64_t>(start) + count > n) return false;
    Eigen::MatrixXd E = Eigen::MatrixXd::Zero(n, count);
    for (int k = 0; k < count; ++k) E(start + k, k) = 1.0;
    return solver.solve(E, X);
}

// The columns may come in any order and may repeat: a repeated index gives two equal right-hand
// sides, and X keeps the order of `columns`.
bool solve_selected_unit_columns(const CSolver& solver, int n, const std::vector<int>& columns, Eigen::MatrixXd& X) {
    // The whole list is checked before E is filled, since each index is used below as a row of E.
    for (int c : columns)
        if (c < 0 || c >= n) return false;
    Eigen::MatrixXd E = Eigen::MatrixXd::Zero(n, static_cast<Eigen::Index>(columns.size()));
    for (std::size_t k = 0; k < columns.size(); ++k) E(columns[k], static_cast<Eigen::Index>(k)) = 1.0;
    return solver.solve(E, X);
}

// Both the block loop and its callers can ask this, so they agree on whether residuals will be
// delivered. A zero, negative or NaN `energy` gives false.
bool unit_solves_stop_in_energy(const CSolver& solver, const DeflatedStarts* starts, double energy) {
    // A deflated start is not zero, so x_u need not grow from below as the stopping rule assumes;
    // with start vectors present the energy rule is therefore off.
    return energy > 0.0 && solver.backend == MME_BACKEND_PCG && solver.preconditioner_below_C &&
           (starts == nullptr || starts->size() == 0);
}

// Take receives the live work matrix X, which the next block overwrites, so a callback that needs
// the columns later must copy or reduce them before it returns.
bool solve_leading_unit_blocks(const CSolver& solver, int n, int count, int width, int rows,
                               const DeflatedStarts* starts, const UnitBlockTake& take, int first,
                               const std::function<bool()>& go_on, const std::function<bool()>& abandon,
                               double energy) {
    // Rows must reach at least `count`, or the diagonal entries of the later columns would lie in
    // rows that are not solved for. A `first` equal to `count` passes and returns true without a
    // solve.
    if (count < 0 || count > n || width < 1 || rows < count || rows > n || first < 0 || first > count) return false;
    const bool deflated = starts != nullptr && starts->size() > 0;
    const bool in_energy = unit_solves_stop_in_energy(solver, starts, energy);
    Eigen::MatrixXd E, X, R;
    BlockPCGWork work;
    work.abandon = abandon;
    // Declared outside the loop because the energy test below captures it by reference and must
    // see the block being solved.
    int j0 = first;
    if (in_energy)
        work.energy_test = [&X, &j0, energy](Eigen::Index c, double bound) {
            // Column c of the block is unit column j0 + c, so its own diagonal entry lies in that
            // row. From the zero start x is 0 and the test must say no, even for a bound of 0.
            // With energy 1e-4 and x = 0.5 the column stops once the bound is at most 5e-5, a
            // relative error of at most 0.01.
            const double x = X(j0 + c, c);
            return x > 0.0 && bound <= energy * x;
        };
    for (; j0 < count; j0 += width) {
        // Stopping here also returns true, so the caller learns how far the columns got from the
        // calls to `take`, not from the result.
        if (go_on && !go_on()) return true;
        // With count 150 and width 64 from column 0 the blocks start at 0, 64 and 128 and have 64,
        // 64 and 22 columns.
        const int w = std::min(width, count - j0);
        // True for the first block and for a narrower last one; the matrix is then cleared whole.
        // Otherwise just the w ones of the block before are reset, which spares a pass over n x w
        // entries.
        if (E.rows() != n || E.cols() != w) {
            resize_work_block(E, n, w);
            E.setZero();
        } else {
            for (int k = 0; k < w; ++k) E(j0 - width + k, k) = 0.0;  // the last block's, of the same width
        }
        for (int k = 0; k < w; ++k) E(j0 + k, k) = 1.0;
        if (deflated) {
            starts->unit_columns_start(j0, w, X);
        } else {
            // The solver starts from what X holds, and that is still the solution of the block
            // before, so it has to be cleared to give the zero start.
            resize_work_block(X, n, w);
            X.setZero();
        }
        // Under the energy rule all n rows are needed, because the second-order estimates multiply
        // whole solutions by whole residuals; a solution cut at `rows` would leave terms out of
        // those products.
        if (!solver.solve_from_start(E, X, &work, BlockPCGRows{0, in_energy ? n : rows}, in_energy ? &R : nullptr))
            return false;
        take(j0, X, in_energy ? &R : nullptr);
    }
    return true;
}

namespace {

constexpr const char* PCG_UNIT_SOLVE_WARNING =
    "   ⚠️  exact trace / reliability under PCG still requires many iterative solves.\n";

// Entry k of pev and rel from u, the diagonal entry of C^-1 of that animal; false
// (both left NaN) when u is not a finite positive number.
bool set_pev_and_reliability(double u, double sigma2, Eigen::Index k, Eigen::VectorXd& pev, Eigen::VectorXd& rel) {
    // Written as !(u > 0) so that NaN fails too; the second test then catches +infinity, which
    // would pass the first.
    if (!(u > 0.0) || !std::isfinite(u)) return false;
    pev(k) = u;
    // With u = 0.2 and sigma2 = 0.8 the reliability 1 - u / sigma2 is 0.75.
    rel(k) = reliability_from_pev(u, sigma2);
    return true;
}

double mib(double bytes) { return bytes / (1024.0 * 1024.0); }

}  // namespace

SelectedInverseOutcome selected_inverse_of_C(CSolver& solver, std::int64_t rows, SelectedInverse& Z, Logger& log) {
    // Both the solver's own factor and the one built below end here. The order is compared after
    // the inversion, so a factor of another order than `rows` counts as FAILED.
    auto from = [&](const SparseCholesky& factor) {
        return factor.selected_inverse(omp_get_max_threads(), &Z) && Z.size() == rows
                   ? SelectedInverseOutcome::OK
                   : SelectedInverseOutcome::FAILED;
    };
    // This branch never answers BEYOND_BUDGET, so under LDLT inverse_diagonal does not fall back
    // to unit solves.
    if (solver.backend == MME_BACKEND_LDLT) {
        log << "   Route: selected inverse of the sparse Cholesky factor (all animals at once).\n";
        if (!solver.ok) return SelectedInverseOutcome::FAILED;
        if (!solver.inverse_may_spend_factor) return from(solver.cholesky);
        const bool inverted = solver.cholesky.selected_inverse_in_place(omp_get_max_threads(), &Z);
        // The inversion in place may use up the factor. The solver is then marked as not set up
        // and its point cleared, so it no longer passes for one that can solve at that point. This
        // happens whether or not the inversion succeeded.
        if (!solver.cholesky.ok()) {
            solver.ok = false;
            solver.setup_point.clear();
        }
        return inverted && Z.size() == rows ? SelectedInverseOutcome::OK : SelectedInverseOutcome::FAILED;
    }
    // Without a C to factor there is nothing to invert; this outcome sends inverse_diagonal on to
    // the unit-column route.
    if (!solver.ok || !solver.assemble_C) return SelectedInverseOutcome::BEYOND_BUDGET;
    SparseCholesky factor;
    {
        // C lives only until it is factored: the inversion reads the factor alone.
        const SpMat C = solver.assemble_C();
        if (C.rows() != rows) return SelectedInverseOutcome::BEYOND_BUDGET;
        // The symbolic analysis comes first because it gives the size of the factor before the
        // numeric work and its memory are spent.
        const std::int64_t entries = factor.analyse(C);
        // Eight bytes for each double: 100000000 entries come to 800000000 bytes, about 762.9 MiB.
        // A negative count gives negative bytes, which would pass any budget, hence the separate
        // test on `entries` below.
        const double bytes = 8.0 * static_cast<double>(entries);
        const double budget = static_cast<double>(solver.factor_budget_bytes);
        if (entries < 0 || bytes > budget) {
            // Beyond CHOLMOD's 32-bit indices the analysis still counted the
            // factor's entries (before its supernodal padding).
            const double counted = factor.analysed_entries();
            log << "   The factor of the final MME coefficient matrix would take "
                << (entries >= 0   ? detail::fixed_text(mib(bytes), 1) + " MiB"
                    : counted > 0.0 ? "more than CHOLMOD indexes (" +
                                          detail::fixed_text(8.0 * counted / (1024.0 * 1024.0 * 1024.0), 1) +
                                          " GiB before its supernodal padding)"
                                    : std::string("more than CHOLMOD indexes"))
                << ", beyond the " << detail::fixed_text(mib(budget), 0) << " MiB budget.\n";
            return SelectedInverseOutcome::BEYOND_BUDGET;
        }
        log << "   Route: sparse Cholesky of the final MME coefficient matrix and its selected inverse (factor "
            << detail::fixed_text(mib(bytes), 1) << " MiB, within the " << detail::fixed_text(mib(budget), 0)
            << " MiB budget).\n";
        // A failure here is final: it is reported as FAILED and not as BEYOND_BUDGET, so block PCG
        // is not tried on a C that would not factor.
        if (!factor.factorize(C)) return SelectedInverseOutcome::FAILED;
    }
    return from(factor);
}

namespace {

// Where the diagonal of C^-1 comes from.
enum class DiagonalRoute { SELECTED_INVERSE, UNIT_SOLVES };

// The diagonal of C^-1 over the animal blocks [start, start + count) of a C of
// `rows` rows. Under LDLT from the selected inverse of the solver's factor;
// under PCG from the selected inverse of one sparse Cholesky of the final C
// when the set-up can assemble it and its factor fits the solver's memory
// budget, else by block PCG with 64 unit columns at a time. The route goes to
// the log. Returns the index of the block whose solve failed, blocks.size()
// when the inversion itself failed (no factor, a C of another order, an
// indefinite C), -1 on success, -2 when the factor exceeds the budget and the
// solver asks for no unit-column route (the warning is logged here).
struct Block {
    int start;
    int count;
};
int inverse_diagonal(CSolver& solver, std::int64_t rows, const std::vector<Block>& blocks,
                     std::vector<Eigen::VectorXd>& diagonals, Logger& log, DiagonalRoute& route,
                     SelectedInverse* inverse) {
    // One past the last block index, so it cannot be confused with a failed block: for two blocks,
    // 0 and 1 name a block and 2 the inversion.
    const int inversion_failed = static_cast<int>(blocks.size());
    diagonals.clear();
    SelectedInverse own;
    // An alias, so an inverse taken here stays with a caller that passed one, and otherwise ends
    // with this call.
    SelectedInverse& Z = inverse != nullptr ? *inverse : own;
    SelectedInverseOutcome outcome = SelectedInverseOutcome::OK;
    // The order is all that is compared, so the caller must pass an inverse of this very C: one
    // taken at other variances has the same size and would be used as it is.
    if (Z.size() == rows && solver.ok) {
        log << "   Route: the selected inverse already taken of this MME coefficient matrix.\n";
    } else {
        Z = SelectedInverse();
        outcome = selected_inverse_of_C(solver, rows, Z, log);
    }
    if (outcome != SelectedInverseOutcome::BEYOND_BUDGET) {
        route = DiagonalRoute::SELECTED_INVERSE;
        if (outcome == SelectedInverseOutcome::FAILED) return inversion_failed;
        const Eigen::VectorXd d = Z.diagonal();
        // One pass gave the whole diagonal, so each block is just a segment of it, pushed in the
        // order of `blocks`.
        for (const Block& b : blocks) diagonals.push_back(d.segment(b.start, b.count));
        return -1;
    }
    route = DiagonalRoute::UNIT_SOLVES;
    // Asked before any column is solved; `diagonals` is still empty on this return.
    if (!solver.reliability_unit_solves) {
        log << "   ⚠️  Reliability skipped: the factor of the final MME coefficient matrix exceeds the memory budget, "
               "and unit-column solves of every animal are not run at this size under PCG.\n";
        return -2;
    }
    log << "   Route: unit-column solves by block PCG, " << RELIABILITY_BLOCK << " animals per block.\n"
        << PCG_UNIT_SOLVE_WARNING;
    Eigen::MatrixXd X;
    for (std::size_t bi = 0; bi < blocks.size(); ++bi) {
        const Block& b = blocks[bi];
        Eigen::VectorXd d(b.count);
        // A block of 130 animals is solved as 64, 64 and 2 columns, and one diagonal entry is kept
        // from each column of n rows.
        for (int j = 0; j < b.count; j += RELIABILITY_BLOCK) {
            const int w = std::min(RELIABILITY_BLOCK, b.count - j);
            // The column solver takes an int order, so a larger C is reported as a failed block
            // before the cast could change its value.
            if (rows > INT32_MAX ||
                !solve_unit_block(solver, static_cast<int>(rows), b.start + j, w, X))
                return static_cast<int>(bi);
            // Column k of X belongs to row b.start + j + k of C: with start 10, j = 64 and k = 3
            // the entry is X(77, 3).
            for (int k = 0; k < w; ++k) d(j + k) = X(b.start + j + k, k);
        }
        diagonals.push_back(std::move(d));
    }
    return -1;
}

// PEV and reliability of one effect from its diagonal of C^-1; counts the
// entries that are not finite positive numbers (left NaN).
void pev_and_reliability(const Eigen::VectorXd& diagonal, double sigma2, Eigen::VectorXd& pev, Eigen::VectorXd& rel,
                         std::int64_t& not_positive) {
    // Both vectors are filled with NaN first, so an entry refused below keeps its place and the
    // others stay aligned with their animals.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    pev = Eigen::VectorXd::Constant(diagonal.size(), nan);
    rel = Eigen::VectorXd::Constant(diagonal.size(), nan);
    // The counter is added to and not reset, which lets two effects share one count and one
    // warning; the caller must start it at 0.
    for (Eigen::Index k = 0; k < diagonal.size(); ++k)
        if (!set_pev_and_reliability(diagonal(k), sigma2, k, pev, rel)) ++not_positive;
}

void warn_not_positive(Logger& log, std::int64_t not_positive) {
    if (not_positive > 0)
        log << "   ⚠️  " << not_positive
            << " EBV records have a non-positive or non-finite diagonal of the MME inverse; their PEV and "
               "reliability are reported as NaN.\n";
}

// The messages of one two-effect reliability function.
struct TwoEffectLines {
    std::string opening;
    std::string first_failed;   // empty: none
    std::string second_failed;  // empty: none
    std::string closing;
};

// The genetic block [p, p + q) and the second block [p + q, p + 2q) of a C
// of order p + 2q, at the reported point.
bool two_effect_reliability(CSolver& solver, int p, int q, double sigma2_first, double sigma2_second,
                            const std::vector<double>& reported_point, Logger& log, const TwoEffectLines& lines,
                            Eigen::VectorXd& pev1, Eigen::VectorXd& rel1, Eigen::VectorXd& pev2,
                            Eigen::VectorXd& rel2, SelectedInverse* inverse) {
    // The negated comparisons refuse NaN variances as well. Nothing has been logged yet, so a
    // refusal here is silent.
    if (q <= 0 || p < 0 || !(sigma2_first > 0.0) || !(sigma2_second > 0.0)) return false;
    log << lines.opening;
    // Must come before inverse_diagonal, which reads whatever C the solver holds and has no notion
    // of the variances it was built from.
    if (!solver.set_up_at(reported_point)) {
        log << "   ⚠️  Reliability skipped: the MME coefficient matrix is not set up at the reported variance "
               "components.\n";
        return false;
    }
    // Widened before the doubling, since 2q alone can exceed an int.
    const std::int64_t rows = static_cast<std::int64_t>(p) + 2 * static_cast<std::int64_t>(q);
    std::vector<Eigen::VectorXd> d;
    DiagonalRoute route;
    const int failed = inverse_diagonal(solver, rows, {Block{p, q}, Block{p + q, q}}, d, log, route, inverse);
    // Handled apart because inverse_diagonal has already logged the reason; a second message would
    // repeat it.
    if (failed == -2) return false;
    if (failed >= 0) {
        // The 2 is the number of blocks in the list passed above, the code for a failed inversion.
        // Adding a block there means changing this test and the messages below with it.
        if (failed == 2)
            log << "   ⚠️  Reliability skipped: no selected inverse of the MME coefficient matrix.\n";
        else
            log << (failed == 0 ? lines.first_failed : lines.second_failed);
        return false;
    }
    std::int64_t not_positive = 0;
    pev_and_reliability(d[0], sigma2_first, pev1, rel1, not_positive);
    pev_and_reliability(d[1], sigma2_second, pev2, rel2, not_positive);
    warn_not_positive(log, not_positive);
    log << lines.closing;
    return true;
}

}  // namespace

// Unlike the two-effect functions this one takes no reported point and does not set the solver up,
// so the caller must hand over a solver already at the variances that go with sigma2.
ReliabilityStats computeMMEUnivariateReliability(CSolver& solver, int start, int count, double sigma2, Logger& log,
                                                 SelectedInverse* inverse) {
    ReliabilityStats stats;
    if (!(sigma2 > 0.0) || count <= 0 || start < 0) return stats;
    log << "🔎 Computing EBV PEV/Reliability from MME inverse diagonal...\n";
    std::vector<Eigen::VectorXd> d;
    DiagonalRoute route;
    // C is taken to end with the animal block; further effects behind it would make the order
    // differ from `rows`.
    const std::int64_t rows = static_cast<std::int64_t>(start) + count;
    const int failed = inverse_diagonal(solver, rows, {Block{start, count}}, d, log, route, inverse);
    if (failed == -2) return ReliabilityStats{};
    if (failed >= 0) {
        // With a single block the route alone tells the two failures apart, since the inversion
        // cannot be the cause once unit solves have begun.
        log << (route == DiagonalRoute::SELECTED_INVERSE
                    ? "   ⚠️  Reliability skipped: no selected inverse of the MME coefficient matrix.\n"
                    : "   ⚠️  Reliability skipped: failed to solve MME inverse block.\n");
        return ReliabilityStats{};
    }
    std::int64_t not_positive = 0;
    pev_and_reliability(d[0], sigma2, stats.pev, stats.reliability, not_positive);
    warn_not_positive(log, not_positive);
    log << "   ✓ Reliability calculated for " << count << " EBV records.\n";
    // Set last, so a result marked valid has both vectors filled, even where single entries are
    // NaN.
    stats.valid = true;
    return stats;
}

// The rows of trait 1 come before those of trait 2 in C, and each trait is set against its own
// variance; swapping the two would give plausible but wrong reliabilities.
BivarReliabilityStats computeMMEBivariateReliability(CSolver& solver, int p, int q, double sigma2_t1,
                                                     double sigma2_t2, Logger& log,
                                                     const std::vector<double>& reported_point,
                                                     SelectedInverse* inverse) {
    const TwoEffectLines lines{"🔎 Computing bivariate EBV PEV/Reliability from MME inverse diagonal...\n",
                               "   ⚠️  Reliability skipped: failed to solve trait 1 MME inverse block.\n",
                               "   ⚠️  Reliability skipped: failed to solve trait 2 MME inverse block.\n",
                               "   ✓ Reliability calculated for " + std::to_string(q) + " bivariate EBV records.\n"};
    BivarReliabilityStats out;
    // The vectors are written straight into `out`; on failure a fresh object is returned in its
    // place, with `ok` not set here.
    if (!two_effect_reliability(solver, p, q, sigma2_t1, sigma2_t2, reported_point, log, lines, out.pev_t1,
                                out.rel_t1, out.pev_t2, out.rel_t2, inverse))
        return BivarReliabilityStats{};
    out.ok = true;
    return out;
}

// `label` and `second_name` go into the log text alone and do not change the computation.
RepeatabilityReliabilityStats computeMMERepeatabilityReliability(CSolver& solver, int p, int q,
                                                                 double sigma2_genetic, double sigma2_second,
                                                                 Logger& log, const std::string& label,
                                                                 const std::string& second_name,
                                                                 const std::vector<double>& reported_point,
                                                                 SelectedInverse* inverse) {
    const TwoEffectLines lines{
        "🔎 Computing " + label + " PEV/Reliability from sparse MME inverse diagonal...\n",
        "   ⚠️  Reliability skipped: failed to solve genetic MME inverse block.\n",
        "   ⚠️  Reliability skipped: failed to solve " + second_name + " MME inverse block.\n",
        "   ✓ Reliability calculated for " + std::to_string(q) + " " + label + " EBV records.\n"};
    RepeatabilityReliabilityStats out;
    if (!two_effect_reliability(solver, p, q, sigma2_genetic, sigma2_second, reported_point, log, lines,
                                out.pev_genetic, out.rel_genetic, out.pev_second, out.rel_second, inverse))
        return RepeatabilityReliabilityStats{};
    out.ok = true;
    return out;
}

// The direct effect fills the fields named genetic and the maternal effect those named second, so
// the result type is shared with the repeatability model.
RepeatabilityReliabilityStats computeMMEMaternalGeneticReliability(CSolver& solver, int p, int q,
                                                                   double sigma2_direct, double sigma2_maternal,
                                                                   Logger& log,
                                                                   const std::vector<double>& reported_point,
                                                                   SelectedInverse* inverse) {
    // A failed block solve is silent here, as the maternal-genetic route has it.
    const TwoEffectLines lines{
        "🔎 Computing maternal-genetic covariance PEV/Reliability from sparse MME inverse diagonal...\n", "", "",
        "   ✓ Reliability calculated for " + std::to_string(q) + " maternal-genetic covariance EBV records.\n"};
    RepeatabilityReliabilityStats out;
    if (!two_effect_reliability(solver, p, q, sigma2_direct, sigma2_maternal, reported_point, log, lines,
                                out.pev_genetic, out.rel_genetic, out.pev_second, out.rel_second, inverse))
        return RepeatabilityReliabilityStats{};
    out.ok = true;
    return out;
}

}  // namespace quennix
