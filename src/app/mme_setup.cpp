/*
 * Prepares a sparse mixed-model run and hands it to the route that fits the requested model. It
 * refuses bad requests first, then loads the inverse, rescales it if asked, picks a solver
 * backend, factorises the inverse and dispatches. The routes share the resulting matrix, IDs,
 * settings and prepared solver, so a step that alters the matrix has to come before the
 * factorisation. The log and settings helpers keep the reported limits equal to those in use.
 */
#include "app/mme_setup.h"

#include <algorithm>
#include <iostream>
#include <limits>
#include <stdexcept>

#include "app/mme_maternal_genetic_route.h"
#include "app/mme_repeat_route.h"
#include "app/mme_single_trait.h"
#include "app/modes.h"
#include "app/sparse_test_day_rr_mode.h"
#include "core/errors.h"
#include "core/number_text.h"
#include "mme/mean_diag_a.h"
#include "pedigree/sparse_inverse_files.h"

namespace quennix {

namespace {

constexpr int NORMALIZE_PROBES = 30;

// Used both for choosing the backend and for choosing the route, so the two decisions rest on the
// same test.
bool repeated_records_requested(const RunOptions& o) { return o.repeatability || o.test_day; }

void log_trace_mode(const RunOptions& o, Logger& log) {
    log << "trace_mode = ";
    switch (o.trace_mode) {
        case TRACE_FDIFF: log << "FDIFF\n" << "trace mode: finite-difference score (deterministic)\n"; break;
        case TRACE_EXACT: log << "EXACT_MME\n" << "trace mode: exact MME-trace (column solve version)\n"; break;
        default:
            log << "HUTCH\n" << "trace mode: Hutchinson, m=" << std::max(5, o.hutch_score) << "\n";
            break;
    }
}

// Rescales the inverse so that the A it stands for has mean diagonal 1; returns
// the factor the inverse was multiplied by (1 when it was left as read).
double normalize_inverse(const RunOptions& o, SpMat& Ainv, Logger& log) {
    if (!o.normalize) {
        log << "normalize=none\n";
        return 1.0;
    }
    // The rescaling is tied to the Hutchinson trace mode; under the other modes the request is
    // logged as skipped and the factor stays 1.
    if (o.trace_mode != TRACE_HUTCH) {
        log << "normalize=mean requested, but current trace mode is not Hutch -> skip (same as none)\n";
        return 1.0;
    }
    log << "normalize=mean using Hutchinson m=" << NORMALIZE_PROBES << "\n";
    // The raw option values: the estimator applies its own floors.
    const MeanDiagAEstimate estimate =
        estimate_mean_diag_A_hutch(Ainv, NORMALIZE_PROBES, MEAN_DIAG_A_SEED, o.mme_pcg_maxit, o.mme_pcg_tol);
    // A missing estimate does not end the run: the matrix is left as read and 1 is returned, so
    // the later steps see a consistent pair of matrix and factor.
    if (!estimate.estimated) {
        if (estimate.solve_failed)
            log << "⚠️  normalize=mean skipped: the PCG solve with Ainv did not converge (relres="
                << detail::general_text(estimate.failed_relres, 6) << "); Ainv left unchanged\n";
        else
            log << "⚠️  normalize=mean skipped: no positive estimate of mean(diag(A)); Ainv left unchanged\n";
        return 1.0;
    }
    const std::string text = detail::general_text(estimate.value, 6);
    log << "Estimated mean(diag(A)) = " << text << "\n";
    // Multiplying the inverse by c divides A by c. If the mean diagonal of A is estimated as 1.25,
    // the inverse times 1.25 stands for A / 1.25, whose mean diagonal is 1.
    Ainv *= estimate.value;
    Ainv.makeCompressed();
    log << "Applied: Ainv *= " << text << "\n";
    return estimate.value;
}

}  // namespace

void log_backend_lines(const RunOptions& o, const MMESolverSettings& s, Logger& log, const char* pcg_note) {
    log << "MME solver backend: " << (o.mme_solver_auto ? "auto -> " : "") << mme_backend_name(s.backend) << "\n";
    if (s.backend == MME_BACKEND_PCG) {
        log << "  matrix-free PCG for Ainv/MME solves ; SLQ log|C| probes=" << s.slq_probes
            << ", Lanczos k=" << s.lanczos_steps << ", PCG maxit=" << s.pcg_maxit
            << ", PCG tol=" << detail::general_text(s.pcg_tol, 6) << "\n";
        if (s.precision == PRECISION_FLOAT32)
            log << "  Compute precision: float32 sparse Ainv/MME matvec; PCG vectors and REML statistics remain "
                   "float64\n";
        // The note is optional: a null pointer prints nothing, and under LDLT it is not looked at.
        if (pcg_note) log << pcg_note;
        if (o.trace_mode == TRACE_EXACT || o.reliability)
            log << "  ⚠️  exact trace / reliability under PCG still requires many iterative solves.\n";
    } else {
        log << "  SimplicialLDLT for Ainv and MME coefficient solves\n";
        if (s.precision == PRECISION_FLOAT32 && o.precision_given)
            log << "  ℹ️  --compute-precision float32 is ignored by MME LDLT; use --mme-solver pcg to enable sparse "
                   "float32 matvec.\n";
    }
}

// Raises values that are too small to a floor and keeps larger ones: 2 probes become 4, 10
// iterations become 50, and a tolerance of 1e-14 becomes 1e-10. The floors also catch zero and
// negative options.
MMESolverSettings mme_solver_settings(const RunOptions& o, MMESolverBackend backend) {
    MMESolverSettings s;
    s.backend = backend;
    s.precision = o.precision;
    s.slq_probes = std::max(4, o.mme_pcg_probes);
    s.lanczos_steps = std::max(5, o.mme_pcg_lanczos);
    s.pcg_maxit = std::max(50, o.mme_pcg_maxit);
    s.pcg_tol = std::max(1e-10, o.mme_pcg_tol);
    return s;
}

int run_sparse_mme_mode(const RunOptions& o, Logger& log) {
    // The sparse models not in this build are refused before any input is read.
    const bool test_day_rr = sparse_test_day_rr_requested(o);
    if (test_day_rr) refuse_sparse_test_day_rr_early(o);
    // Nothing is read or computed when an output would replace an input.
    refuse_overwriting_inputs(o, {o.out + ".variance_components.txt", o.out + ".iteration.csv", o.out + ".beta",
                                  o.out + ".anova", o.out + ".ebv"});
    std::cout << "\n========== MME based REML, using Ainv or Hinv ==========\n";
    log << "👉 Loading Ainv file: " << o.kin_file << "\n";
    SparseMatrixWithIDs inverse = readSparseAinvBin(o.kin_file, log.console.out);
    log << "👉 Loading phenotype file: " << o.phefile << "\n";
    log_trace_mode(o, log);
    // Changes the matrix in place, so it has to precede the backend choice and the factorisation,
    // which both work on the rescaled values.
    const double ainv_scale = normalize_inverse(o, inverse.matrix, log);

    const MMESolverBackend backend = resolve_mme_solver_backend(
        o.mme_solver_auto, o.mme_backend, inverse.matrix, repeated_records_requested(o), false);
    const MMESolverSettings settings = mme_solver_settings(o, backend);
    log_backend_lines(o, settings, log);

    // The backend, precision and limits have to be set before factorize is called, because that
    // call already depends on them.
    SparseInverseSolver Asolver;
    Asolver.backend = settings.backend;
    Asolver.use_float32 = settings.precision == PRECISION_FLOAT32 ? 1 : 0;
    Asolver.pcg_maxit = settings.pcg_maxit;
    Asolver.pcg_tol = settings.pcg_tol;
    // The reader has checked symmetry and the diagonal; a matrix the solver still
    // cannot take is not positive definite: the file is at fault, not the solver.
    if (!Asolver.factorize(inverse.matrix))
        throw FatalInputError("Sparse inverse file " + o.kin_file + ".inv.bin is not a relationship inverse: its " +
                              mme_backend_name(backend) + " factorisation failed (not positive definite)");
    log << (backend == MME_BACKEND_PCG ? "✓ Ainv iterative solver initialized.\n" : "✓ Ainv factorized.\n");

    // The order of these tests matters. A random-regression test-day run is taken out first, since
    // the test_day option would otherwise lead it to the repeatability route. Whatever matches
    // none of the special models is fitted as the plain single-trait model.
    if (test_day_rr) return run_sparse_test_day_rr(o, log, inverse.matrix, inverse.ids, Asolver, settings);
    if (o.maternal_genetic) return run_maternal_genetic_corr_mme_analysis(o, log, inverse.matrix, inverse.ids, Asolver, settings);
    if (o.maternal_env || repeated_records_requested(o))
        return run_repeat1_mme_analysis(o, log, inverse.matrix, ainv_scale, inverse.ids, Asolver, settings);
    return run_mme_single_trait(o, log, inverse.matrix, ainv_scale, inverse.ids, Asolver, settings);
}

}  // namespace quennix
