#include "app/sparse_test_day_rr_mode.h"

#include <algorithm>
#include <utility>

#include "app/column_list.h"
#include "app/modes.h"
#include "core/errors.h"
#include "phenotype/fit_records.h"
#include "testday/residual_classes.h"
#include "testday/rr_results.h"
#include "testday/sparse_rr_fit.h"
#include "testday/sparse_rr_model.h"
#include "testday/sparse_rr_score.h"
#include "testday/test_day_data.h"

namespace quennix {

namespace {

const char* score_mode_name(TraceMode mode) {
    switch (mode) {
        case TRACE_HUTCH: return "Hutchinson";
        case TRACE_FDIFF: return "finite-difference score";
        case TRACE_EXACT: return "exact MME trace";
        default: return "unknown";
    }
}

const char* reml_mode_name(MMERemlMode mode) {
    switch (mode) {
        case MME_REML_FULL: return "full";
        case MME_REML_OBSERVED_ONLY: return "observed-only";
        default: return "auto";
    }
}

void log_route_head(const RunOptions& o, Logger& log) {
    log << "\n========== Univariate random-regression test-day mode ==========\n"
        << "Covariates: --covar-pos (factor) & --qcovar-pos (numeric)\n"
        << "Test-day fixed effects:";
    if (o.htd_col >= 0) log << " HTD column " << (o.htd_col + 1);
    log << " ; DIM column " << (o.dim_col + 1) << "\n"
        << "Random regression: Legendre order " << o.rr_order << " => " << (o.rr_order + 1)
        << " coefficients per random effect\n"
        << "Residual variance model: "
        << (o.resid_class_breaks.empty() ? std::string("homogeneous")
                                         : "DIM classes at " + format_rr_residual_breaks(o.resid_class_breaks))
        << "\n";
}

void log_mainline(const RunOptions& o, TraceMode effective, Logger& log) {
    log << "\n========== Sparse RR-TDM REML mainline ==========\n"
        << "   Requested MME REML mode: " << reml_mode_name(o.mme_reml_mode)
        << (o.mme_reml_mode == MME_REML_AUTO ? " (auto)" : " (forced)") << "\n"
        << "   Effective strategy: full sparse random-regression REML on Ainv/Hinv\n";
    if (o.mme_reml_mode == MME_REML_OBSERVED_ONLY)
        log << "   ⚠️  observed-only mode is ignored for RR-TDM; using full sparse RR REML instead.\n";
    if (o.trace_mode == TRACE_EXACT)
        log << "   ⚠️  exact MME-column trace is not implemented for sparse RR-TDM; using finite-difference score with "
               "exact AI dV'PdV.\n";
    log << "   Requested score mode: " << score_mode_name(o.trace_mode) << (o.trace_mode_given ? " (user)" : " (default)")
        << "\n"
        << "   Effective RR score mode: " << score_mode_name(effective);
    if (!o.trace_mode_given && o.trace_mode == TRACE_HUTCH && effective == TRACE_FDIFF)
        log << " (auto small-system deterministic)";
    else if (effective == TRACE_HUTCH && !o.trace_mode_given)
        log << " (auto large-system stochastic)";
    else if (o.trace_mode == TRACE_EXACT)
        log << " (fallback from unsupported exact RR trace)";
    log << "\n";
    if (effective == TRACE_HUTCH) {
        const int f = std::max(5, o.hutch_score);
        log << "   Hutch score probes: initial/min " << f << ", adaptive cap " << std::max(f, std::min(256, 4 * f))
            << "\n";
    }
}

std::int64_t animals_with_records(const DenseTestDayRRData& data) {
    std::vector<char> seen(static_cast<std::size_t>(data.n_ids), 0);
    std::int64_t count = 0;
    for (std::int64_t a : data.record_kin_index)
        if (a >= 0 && a < data.n_ids && !seen[static_cast<std::size_t>(a)]) {
            seen[static_cast<std::size_t>(a)] = 1;
            ++count;
        }
    return count;
}

}  // namespace

bool sparse_test_day_rr_requested(const RunOptions& o) { return o.test_day && o.rr_order >= 1; }

void refuse_sparse_test_day_rr_early(const RunOptions& o) {
    if (o.predict_single)
        throw_mode_not_available("Sparse random-regression test-day prediction (--MME --test-day --rr-order --predict)");
    refuse_overwriting_inputs(o, {rr_result_path(o.out), rr_iteration_path(o.out)});
}

int run_sparse_test_day_rr(const RunOptions& o, Logger& log, const SpMat& Ainv, const std::vector<std::string>& ids,
                           SparseInverseSolver& Asolver, const MMESolverSettings& settings) {
    log_route_head(o, log);
    std::vector<int> factors = o.covar_pos;
    append_unique_int(factors, o.htd_col);
    // The design is read sparse: a national evaluation's records times its
    // herd-test-day levels is far beyond a dense matrix.
    const DenseTestDayRRData data = read_test_day_rr_dense_data(o.phefile, ids, o.phe_pos, o.dim_col, o.htd_col, factors,
                                                                o.qcovar_pos, o.rr_order, o.resid_class_breaks,
                                                                log.stream, true);
    const std::int64_t recorded = animals_with_records(data);
    const SparseTestDayRRData sdata = make_sparse_test_day_rr_data(data);
    // A redundant fixed effect is named here, not met as a singular C.
    check_records_before_fit(sdata.y, sdata.X, sdata.fixed_names);
    const TraceMode effective = resolve_sparse_rr_score_mode(o.trace_mode, o.trace_mode_given, sdata, settings.backend);
    log_mainline(o, effective, log);

    CSolver csolver;
    configure_csolver(csolver, settings);
    log << "\n🏃 Starting full sparse random-regression test-day REML analysis!\n\n";
    const TestDayRRDenseFit fit = fit_test_day_rr_sparse(data, sdata, Ainv, Asolver, effective, o.max_iter,
                                                         std::max(5, o.hutch_score), csolver, log);
    if (!fit.ok) {
        if (const std::string big = factor_too_large_message(csolver); !big.empty()) throw NumericalFailure(big);
        throw NumericalFailure("Sparse random-regression REML failed.");
    }

    const char* backend = mme_backend_name(settings.backend);
    const std::vector<std::pair<std::string, std::string>> summary = {
        {"Analysis", "MME single-trait random regression test-day model"},
        {"REML stage", "Full sparse RR REML on Ainv/Hinv"},
        {"Phenotype file", o.phefile},
        {"Ainv/Hinv prefix", o.kin_file},
        {"Phenotype position", std::to_string(o.phe_pos + 1)},
        {"HTD column", column_or_na(o.htd_col)},
        {"DIM column", std::to_string(o.dim_col + 1)},
        {"RR order", std::to_string(o.rr_order)},
        {"Residual class breaks", format_rr_residual_breaks(o.resid_class_breaks)},
        {"Requested trace mode", score_mode_name(o.trace_mode)},
        {"Effective RR score mode", score_mode_name(effective)},
        {"Effective records", std::to_string(sdata.n_records)},
        {"Animals with records", std::to_string(recorded)},
        {"Total animals", std::to_string(sdata.n_ids)},
        {"Fixed effects", std::to_string(sdata.n_fixed)},
        {"MME solver", backend},
        {"Requested MME REML mode", reml_mode_name(o.mme_reml_mode)},
        {"Prediction stage", o.predict_single ? "Full Ainv random-regression BLUP" : "Not requested"},
        {"Output prefix", o.out}};
    write_test_day_rr_results(fit, data, o.out, summary, log,
                              std::string("Sparse RR-TDM REML (MME, trust-region dogleg, ") + backend + ")");
    return EXIT_STATUS_OK;
}

}  // namespace quennix
