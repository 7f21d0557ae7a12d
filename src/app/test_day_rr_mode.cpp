#include "app/test_day_rr_mode.h"

#include <unistd.h>

#include <sstream>
#include <utility>
#include <vector>

#include "app/column_list.h"
#include "app/record_models.h"
#include "app/test_day_rr_prediction.h"
#include "core/errors.h"
#include "phenotype/fit_records.h"
#include "phenotype/incidence.h"
#include "report/result_header.h"
#include "testday/dense_rr_fit.h"
#include "testday/residual_classes.h"
#include "testday/rr_results.h"
#include "testday/test_day_data.h"

namespace quennix {

namespace {

constexpr std::int64_t SIZE_WARNING_RECORDS = 4000;
constexpr double GIB = 1024.0 * 1024.0 * 1024.0;

bool rr_line_search(const RunOptions& o) { return o.step_method == STEP_LINE_SEARCH; }

bool explicit_pcg_slq(const RunOptions& o) { return o.var_method_given && o.var_method == DenseRemlMethod::PcgSlq; }

double rr_physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) return 0.0;
    return static_cast<double>(pages) * static_cast<double>(page_size);
}

// Parts of the route not in this build stop before anything is read.
void refuse_missing_branches(const RunOptions& o) {
    if (explicit_pcg_slq(o))
        throw_mode_not_available("The matrix-free PCG-SLQ random-regression test-day REML (--var-method pcg_slq)");
}

// The phenotype records against the kinship IDs, with a design REML can use.
DenseTestDayRRData read_test_day_records(const RunOptions& o, const std::vector<std::string>& ids, Logger& log) {
    log << "👉 Loading test-day phenotype file: " << o.phefile << "\n";
    std::vector<int> factors = o.covar_pos;
    append_unique_int(factors, o.htd_col);
    DenseTestDayRRData data = read_test_day_rr_dense_data(o.phefile, ids, o.phe_pos, o.dim_col, o.htd_col, factors,
                                                          o.qcovar_pos, o.rr_order, o.resid_class_breaks, log.stream);
    check_records_before_fit(data.y, data.X, data.fixed_names);
    return data;
}

void log_rr_fit_start(const RunOptions& o, const DenseTestDayRRData& data, Logger& log) {
    log << "\n🏃 Starting random-regression test-day REML analysis!\n\n";
    log << "   Dense single-trait random regression with Legendre order " << o.rr_order << " (" << data.n_coef
        << " coefficients per random effect)\n";
    log << "   REML engine: "
        << (rr_line_search(o) ? "exact AI + backtracking line search" : "exact AI + trust-region dogleg") << "\n";
    log << "   HTD fixed effect: " << (o.htd_col >= 0 ? "Yes" : "No") << "\n";
    log << "   DIM column: " << (o.dim_col + 1) << "\n";
    log << "   Residual variance model: "
        << (o.resid_class_breaks.empty() ? std::string("homogeneous")
                                         : "DIM classes at " + format_rr_residual_breaks(o.resid_class_breaks))
        << "\n";
}

std::vector<std::pair<std::string, std::string>> rr_input_summary(const RunOptions& o, const DenseTestDayRRData& data,
                                                               std::size_t kinship_ids) {
    return {{"Analysis", "Single-trait random regression test-day model"},
            {"Phenotype file", o.phefile},
            {"Kinship file", o.kin_file},
            {"Phenotype position", std::to_string(o.phe_pos + 1)},
            {"HTD column", column_or_na(o.htd_col)},
            {"DIM column", std::to_string(o.dim_col + 1)},
            {"RR order", std::to_string(o.rr_order)},
            {"Residual class breaks", format_rr_residual_breaks(o.resid_class_breaks)},
            {"Effective records", std::to_string(data.n_records)},
            {"Animals with records", std::to_string(unique_ids_preserve_order(data.record_ids).size())},
            {"Total animals", std::to_string(kinship_ids)},
            {"Fixed effects", std::to_string(data.n_fixed)},
            {"Output prefix", o.out}};
}

int run_test_day_rr(const RunOptions& o, Logger& log) {
    refuse_missing_branches(o);
    std::vector<std::string> outputs = {rr_result_path(o.out), rr_iteration_path(o.out)};
    if (o.predict_single) {
        const std::vector<std::string> predicted = test_day_rr_prediction_paths(o.out);
        outputs.insert(outputs.end(), predicted.begin(), predicted.end());
    }
    refuse_overwriting_inputs(o, outputs);
    log << "=== Single-Trait Random Regression Test-Day REML Analysis ===\n";
    const RecordModelKinship kinship = read_record_model_kinship(o, false, log);
    const DenseTestDayRRData data = read_test_day_records(o, kinship.ids, log);
    log << dense_test_day_rr_size_warning(data.n_records);
    require_test_day_rr_memory(data.n_records, static_cast<std::int64_t>(kinship.ids.size()),
                               rr_physical_memory_bytes());

    log << "👉 Building record-level genetic kernel...\n";
    Eigen::MatrixXd Kr = build_rr_record_kinship(kinship.kinship.first, data);
    // The permanent-environment effect pairs records by animal inside the
    // evaluation, so no n x n grouping kernel is formed.
    log << "👉 Building permanent-environment kernel...\n";
    log_rr_fit_start(o, data, log);

    const RRStepRule rule = rr_line_search(o) ? RRStepRule::LineSearch : RRStepRule::Dogleg;
    const TestDayRRDenseFit fit = fit_test_day_rr_dense(data, Kr, o.max_iter, log.stream, rule);
    if (!fit.ok) throw NumericalFailure("random-regression test-day REML failed.");
    Kr = Eigen::MatrixXd();  // the report and the prediction work from the fit's own factor of V

    write_test_day_rr_results(fit, data, o.out, rr_input_summary(o, data, kinship.ids.size()), log,
                              rr_line_search(o) ? RR_METHOD_EXACT_LINE_SEARCH : RR_METHOD_EXACT_DOGLEG);
    if (o.predict_single) run_test_day_rr_prediction(o, kinship.kinship.first, kinship.ids, data, fit, log);
    return EXIT_STATUS_OK;
}

}  // namespace

double dense_test_day_rr_peak_bytes(std::int64_t n_records, std::int64_t n_kinship_ids) {
    const double n = static_cast<double>(n_records);
    const double N = static_cast<double>(n_kinship_ids);
    return 8.0 * (3.0 * n * n + N * N);
}

void require_test_day_rr_memory(std::int64_t n_records, std::int64_t n_kinship_ids, double physical_bytes) {
    const double need = dense_test_day_rr_peak_bytes(n_records, n_kinship_ids);
    if (!(physical_bytes > 0.0) || need <= physical_bytes) return;
    std::ostringstream m;
    m << "The dense random-regression test-day fit of " << n_records << " records needs about "
      << formatResultNumber(need / GIB) << " GiB (three " << n_records << " x " << n_records
      << " matrices and the kinship of " << n_kinship_ids << " IDs), more than the "
      << formatResultNumber(physical_bytes / GIB)
      << " GiB of physical memory of this machine; use --MME --test-day --rr-order with a sparse Ainv/Hinv.";
    throw std::runtime_error(m.str());
}

std::string dense_test_day_rr_size_warning(std::int64_t n_records) {
    if (n_records < SIZE_WARNING_RECORDS) return "";
    const double n = static_cast<double>(n_records);
    const double gib = n * n * 8.0 / GIB;
    std::ostringstream w;
    w << "⚠️  Dense RR-TDM is record-level O(n^2)/O(n^3); " << n_records << " records is already large for this path.\n"
      << "   One dense " << n_records << " x " << n_records << " double matrix is about " << formatResultNumber(gib)
      << " GiB; RR REML materializes several such matrices per iteration.\n"
      << "   For production runs at this scale, prefer `--MME --test-day --rr-order` if Ainv/Hinv is available.\n";
    return w.str();
}

int run_dense_test_day_rr_mode(const RunOptions& o, Logger& log) {
    return run_with_record_model_memory_message([&] { return run_test_day_rr(o, log); }, "random-regression test-day");
}

}  // namespace quennix
