/*
 * Fits the single-trait random-regression test-day model by REML with one of two engines: exact AI
 * on a record-level kernel, or the matrix-free PCG-SLQ search when the user names it. Both begin
 * alike: output paths are checked, the kinship is read, the records are matched to its IDs, and
 * the memory estimate is tested before a fit starts. Both also end alike, with the result file
 * first and then, if asked for, the prediction from the same fit. A failed fit leaves as an
 * exception, not as a return status.
 */
#include "app/test_day_rr_mode.h"

#include <unistd.h>

#include <algorithm>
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
#include "app/kernel_checks.h"
#include "genotype/kinship_read.h"
#include "testday/dense_rr_fit.h"
#include "testday/rr_pcg_slq_evaluation.h"
#include "testday/rr_pcg_slq_fit.h"
#include "testday/rr_run_kinship.h"
#include "testday/residual_classes.h"
#include "testday/rr_results.h"
#include "testday/test_day_data.h"

namespace quennix {

namespace {

// Below this number of records both size notes are empty. At 4000 records one n x n double matrix
// takes 4000 * 4000 * 8 = 128,000,000 bytes, about 0.12 GiB.
constexpr std::int64_t SIZE_WARNING_RECORDS = 4000;
constexpr double GIB = 1024.0 * 1024.0 * 1024.0;

bool rr_line_search(const RunOptions& o) { return o.step_method == STEP_LINE_SEARCH; }

// Both tests are needed: a PCG-SLQ value that the user did not give leaves the run on the exact
// engine.
bool explicit_pcg_slq(const RunOptions& o) { return o.var_method_given && o.var_method == DenseRemlMethod::PcgSlq; }

// Returns 0 when the system does not tell, which require_test_day_rr_memory takes as unknown and
// lets pass. The product is formed in double, so it cannot overflow a long.
double rr_physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) return 0.0;
    return static_cast<double>(pages) * static_cast<double>(page_size);
}

// Any distribution other than the Gaussian is reported as rademacher, so a third kind would need
// its own branch.
const char* rr_probe_dist_name(const RunOptions& o) {
    return o.probe_dist == SLQ_PROBE_GAUSSIAN ? "gaussian" : "rademacher";
}

// The user's probe count can raise the engine's minimum but not lower it. The log and the fit both
// take the number from here, so they agree.
int rr_probe_floor(const RunOptions& o) { return std::max(RR_PCG_SLQ_MIN_PROBES, o.hutch_score); }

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

// Describes the fit about to start from the options and the data alone, so it has to follow the
// same engine and step choices as run_test_day_rr. The PCG tolerance is written out as text while
// the fit receives RR_PCG_SLQ_TOL, so a change to one needs the other.
void log_rr_fit_start(const RunOptions& o, const DenseTestDayRRData& data, Logger& log) {
    log << "\n🏃 Starting random-regression test-day REML analysis!\n\n";
    log << "   Dense single-trait random regression with Legendre order " << o.rr_order << " (" << data.n_coef
        << " coefficients per random effect)\n";
    const char* step = rr_line_search(o) ? "backtracking line search" : "trust-region dogleg";
    log << "   REML engine: " << (explicit_pcg_slq(o) ? "matrix-free PCG-SLQ + " : "exact AI + ") << step << "\n";
    if (explicit_pcg_slq(o))
        log << "   PCG-SLQ probes floor: " << rr_probe_floor(o) << ", probe dist: " << rr_probe_dist_name(o)
            << ", probe seed: " << o.probe_seed << ", Lanczos k=" << RR_PCG_SLQ_LANCZOS_STEPS
            << ", PCG maxit=" << RR_PCG_SLQ_MAXIT << ", PCG tol=1e-5\n";
    log << "   HTD fixed effect: " << (o.htd_col >= 0 ? "Yes" : "No") << "\n";
    log << "   DIM column: " << (o.dim_col + 1) << "\n";
    log << "   Residual variance model: "
        << (o.resid_class_breaks.empty() ? std::string("homogeneous")
                                         : "DIM classes at " + format_rr_residual_breaks(o.resid_class_breaks))
        << "\n";
}

// Builds the label and value pairs that head the result file, in the order they are to appear.
// Columns are shown counted from 1. Animals with records are the distinct IDs among the records,
// while the total is the number of IDs in the kinship, so the first can be much smaller.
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

// The kinship with its IDs, in the precision the engine searches in: the
// PCG-SLQ engine in float32 reads it straight into single precision.
struct RRKinshipWithIds {
    RRRunKinship K;
    std::vector<std::string> ids;
};

RRKinshipWithIds read_rr_kinship(const RunOptions& o, Logger& log) {
    // Single precision needs both the PCG-SLQ engine and the float32 option. The exact engine
    // takes the other path even when float32 is asked for.
    if (explicit_pcg_slq(o) && o.precision == PRECISION_FLOAT32) {
        KinshipWithIdsF K = read_kinship_auto_float(log.console.err, o.kin_file);
        // On this path the kernel check is called here, while the matrix and its IDs are still in
        // K. The return below moves both out, so the check and the count in the log have to come
        // first.
        require_relationship_kernel(o, K.first, o.kin_file, K.second);
        log << "\t" << K.second.size() << " individuals were detected in the kinship file.\n";
        return {RRRunKinship(std::move(K.first)), std::move(K.second)};
    }
    RecordModelKinship K = read_record_model_kinship(o, false, log);
    return {RRRunKinship(std::move(K.kinship.first)), std::move(K.ids)};
}

// Overwriting is refused before anything is read, so a bad output prefix costs no loading time.
// The kinship comes before the phenotypes because its IDs decide which records can be used.
int run_test_day_rr(const RunOptions& o, Logger& log) {
    std::vector<std::string> outputs = {rr_result_path(o.out), rr_iteration_path(o.out)};
    if (o.predict_single) {
        const std::vector<std::string> predicted = test_day_rr_prediction_paths(o.out);
        outputs.insert(outputs.end(), predicted.begin(), predicted.end());
    }
    refuse_overwriting_inputs(o, outputs);
    log << "=== Single-Trait Random Regression Test-Day REML Analysis ===\n";
    const bool pcg = explicit_pcg_slq(o);
    RRKinshipWithIds kinship = read_rr_kinship(o, log);
    // Kept for the whole run, since the memory estimate, the precision note and the prediction
    // note all depend on how the kinship was read.
    const bool single = kinship.K.read_single();
    const DenseTestDayRRData data = read_test_day_records(o, kinship.ids, log);
    // Either call returns an empty string for a small data set, so nothing is added to the log
    // then.
    log << (pcg ? pcg_slq_test_day_rr_size_notes(data.n_records, data.n_animals)
                : dense_test_day_rr_size_warning(data.n_records));
    // The PCG-SLQ search itself is small, but its polish and final exact
    // evaluation need two n x n matrices (the exact engine three) beside the
    // double kinship, widened from float32 once the search is done: a run
    // that cannot finish stops before the search.
    require_test_day_rr_memory(data.n_records, static_cast<std::int64_t>(kinship.ids.size()),
                               rr_physical_memory_bytes(), pcg ? 2 : 3, single);
    // One rule serves both engines. The method label given to the result file is chosen from the
    // same option, so the file names the step that was used.
    const RRStepRule rule = rr_line_search(o) ? RRStepRule::LineSearch : RRStepRule::Dogleg;
    if (pcg) {
        log << "👉 Preparing animal-level RR PCG-SLQ operator...\n";
        log << "   Animals with records in RR operator: " << data.n_animals << " / " << kinship.ids.size() << "\n";
        if (single)
            log << "   Compute precision: float32 animal-level kinship storage/matvec for RR PCG-SLQ; exact final "
                   "summaries remain float64.\n";
        log_rr_fit_start(o, data, log);
        // The operator works on the kinship itself, so no record kernel is built before this call.
        // The probe floor, distribution and seed are those the log has just shown.
        const TestDayRRDenseFit fit = fit_test_day_rr_dense_pcg_slq(
            data, kinship.K, o.max_iter, rr_probe_floor(o), RR_PCG_SLQ_LANCZOS_STEPS, RR_PCG_SLQ_MAXIT,
            RR_PCG_SLQ_TOL, o.probe_dist, o.probe_seed, log.stream, rule);
        if (!fit.ok) throw NumericalFailure("random-regression test-day REML failed.");
        write_test_day_rr_results(fit, data, o.out, rr_input_summary(o, data, kinship.ids.size()), log,
                                  rr_line_search(o) ? RR_METHOD_PCG_SLQ_LINE_SEARCH : RR_METHOD_PCG_SLQ_DOGLEG);
        if (o.predict_single) {
            // The fit's exact steps widened a float32 kinship already; the
            // prediction reads that same double matrix.
            if (single)
                log << "   Prediction/reliability requires dense double kinship; promoting float32 GRM to "
                       "float64.\n";
            run_test_day_rr_prediction(o, kinship.K.double_precision(), kinship.ids, data, fit, log);
        }
        return EXIT_STATUS_OK;
    }

    log << "👉 Building record-level genetic kernel...\n";
    // Expands the animal kinship to one row and column per record, the n x n form the exact fit
    // works on. It is not const because it is emptied after the fit.
    Eigen::MatrixXd Kr = build_rr_record_kinship(kinship.K.double_precision(), data);
    // The permanent-environment effect pairs records by animal inside the
    // evaluation, so no n x n grouping kernel is formed.
    log << "👉 Building permanent-environment kernel...\n";
    log_rr_fit_start(o, data, log);

    const TestDayRRDenseFit fit = fit_test_day_rr_dense(data, Kr, o.max_iter, log.stream, rule);
    // The check stands before the result file is written, so a failed fit leaves no new result
    // file from this function.
    if (!fit.ok) throw NumericalFailure("random-regression test-day REML failed.");
    Kr = Eigen::MatrixXd();  // the report and the prediction work from the fit's own factor of V

    write_test_day_rr_results(fit, data, o.out, rr_input_summary(o, data, kinship.ids.size()), log,
                              rr_line_search(o) ? RR_METHOD_EXACT_LINE_SEARCH : RR_METHOD_EXACT_DOGLEG);
    // The double kinship is still held here, and the prediction takes it together with its IDs,
    // the records and the fit.
    if (o.predict_single) run_test_day_rr_prediction(o, kinship.K.double_precision(), kinship.ids, data, fit, log);
    return EXIT_STATUS_OK;
}

}  // namespace

// The larger of two moments is returned, since they do not overlap. With n = 10,000, N = 30,000
// and two square matrices, the exact steps take 8 * (2 * 10^8 + 9 * 10^8) = 8.8 * 10^9 bytes, but
// widening takes 12 * 9 * 10^8 = 10.8 * 10^9, so the latter counts. For two matrices widening
// decides once N is more than 2n.
double dense_test_day_rr_peak_bytes(std::int64_t n_records, std::int64_t n_kinship_ids, int n_square,
                                    bool widens_float_kinship) {
    const double n = static_cast<double>(n_records);
    const double N = static_cast<double>(n_kinship_ids);
    const double exact_steps = 8.0 * (static_cast<double>(n_square) * n * n + N * N);
    // The 12 bytes are 4 for the float entry and 8 for its double copy.
    return widens_float_kinship ? std::max(exact_steps, 12.0 * N * N) : exact_steps;
}

void require_test_day_rr_memory(std::int64_t n_records, std::int64_t n_kinship_ids, double physical_bytes,
                                int n_square, bool widens_float_kinship) {
    const double need = dense_test_day_rr_peak_bytes(n_records, n_kinship_ids, n_square, widens_float_kinship);
    // Written as a negated comparison so that a NaN size counts as unknown, like zero or a
    // negative one. A need equal to the physical memory passes.
    if (!(physical_bytes > 0.0) || need <= physical_bytes) return;
    std::ostringstream m;
    // The message words the matrix count as two or three, so another `n_square` would need its own
    // wording here. For 10,000 records, 20,000 IDs and three matrices it states 5.6 * 10^9 bytes,
    // about 5.2 GiB.
    m << "The dense random-regression test-day fit of " << n_records << " records needs about "
      << formatResultNumber(need / GIB) << " GiB (" << (n_square == 2 ? "two " : "three ") << n_records << " x " << n_records
      << " matrices and the kinship of " << n_kinship_ids << " IDs), more than the "
      << formatResultNumber(physical_bytes / GIB)
      << " GiB of physical memory of this machine; use --MME --test-day --rr-order with a sparse Ainv/Hinv.";
    throw std::runtime_error(m.str());
}

std::string dense_test_day_rr_size_warning(std::int64_t n_records) {
    if (n_records < SIZE_WARNING_RECORDS) return "";
    const double n = static_cast<double>(n_records);
    // The size of one matrix, not of the whole fit: 20,000 records give 3.2 * 10^9 bytes, about
    // 2.98 GiB. The full estimate is left to dense_test_day_rr_peak_bytes.
    const double gib = n * n * 8.0 / GIB;
    std::ostringstream w;
    w << "⚠️  Dense RR-TDM is record-level O(n^2)/O(n^3); " << n_records << " records is already large for this path.\n"
      << "   One dense " << n_records << " x " << n_records << " double matrix is about " << formatResultNumber(gib)
      << " GiB; RR REML materializes several such matrices per iteration.\n"
      << "   For production runs at this scale, prefer `--MME --test-day --rr-order` if Ainv/Hinv is available.\n";
    return w.str();
}

// The PCG-SLQ size notes: the search is matrix-free, the final exact summary is not.
std::string pcg_slq_test_day_rr_size_notes(std::int64_t n_records, std::int64_t n_animals) {
    // The number of records decides, not the number of animals, because the exact matrices after
    // the search grow with the records. A few animals with many records still get the note.
    if (n_records < SIZE_WARNING_RECORDS) return "";
    const double n = static_cast<double>(n_records);
    std::ostringstream w;
    w << "⚠️  Dense RR-TDM PCG-SLQ avoids explicit V/P matrices and now aggregates repeated records at the animal "
         "level during matvecs.\n"
      << "   Iterative genetic kernel multiplies run on " << n_animals << " animals with records instead of an "
      << "explicit " << n_records << " x " << n_records
      << " record kernel, but the path is still record-level in likelihood/trace evaluation.\n"
      << "   One exact fallback record kernel at " << n_records << " x " << n_records
      << " is still built after convergence for final exact summaries (about "
      << formatResultNumber(n * n * 8.0 / GIB) << " GiB).\n"
      << "   For production runs at this scale, `--MME --test-day --rr-order` is still preferred when Ainv/Hinv is "
         "available.\n";
    return w.str();
}

// The run is passed as a callable so that it executes inside the wrapper, which also receives the
// name of the analysis. Capturing by reference relies on the call finishing before this function
// returns.
int run_dense_test_day_rr_mode(const RunOptions& o, Logger& log) {
    return run_with_record_model_memory_message([&] { return run_test_day_rr(o, log); }, "random-regression test-day");
}

}  // namespace quennix
