/*
 * Takes a command line to an exit status: it parses the options, opens the run log, validates,
 * picks one route from the flags and calls the function the mode table holds for it. The log's
 * path comes from the options, so failures before it opens reach standard error alone, while later
 * ones go to the log file too. Modes report failure by throwing or by returning a status, and
 * run_driver turns both into the status it returns. The check that keeps outputs off the input
 * files is shared with the modes, since the log needs it as well.
 */
#include "app/dispatch.h"

#include <chrono>
#include <ctime>
#include <iostream>
#include <memory>

#include "app/dense_prediction.h"
#include "app/dense_single_trait_mode.h"
#include "app/help.h"
#include "app/kinship_mode.h"
#include "app/maternal_env_mode.h"
#include "app/mme_setup.h"
#include "app/multi_kernel_mode.h"
#include "app/qc_mode.h"
#include "app/repeatability_mode.h"
#include "app/test_day_rr_mode.h"
#include "app/two_trait_mode.h"
#include "app/validation.h"
#include "core/errors.h"
#include "core/elapsed.h"
#include "core/output_file.h"

namespace quennix {

namespace {

// "🏃 Start analysis: " with the local time, then an empty line; nothing when
// the time cannot be formatted.
void log_start_line(Logger& log) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[100];
    if (std::strftime(buffer, sizeof buffer, "%a %b %d %H:%M:%S %Y", &local) == 0) return;
    log << "🏃 Start analysis: " << buffer << "\n" << std::endl;
}

// Adds a line end just where one is lacking: "x" and "x\n" both print as one line, and an empty
// text prints as an empty line.
void print_with_newline(std::ostream& out, const std::string& text) {
    out << text;
    if (text.empty() || text.back() != '\n') out << '\n';
    out.flush();
}

// Runs the chosen mode; its failures are exceptions, which the driver reports.
int run_mode(Route route, const ModeTable& modes, const RunOptions& options, Logger& log) {
    const auto found = modes.find(route);
    // The call does not return, which is what keeps the next line from using the end iterator.
    if (found == modes.end()) throw_mode_not_available(route_label(route));
    return found->second(options, log);
}

// The run once the log is open: help, validation, the start line, one mode and
// the total run time.
int run_logged(const std::vector<std::string>& args, RunOptions& options, const ModeTable& modes, Logger& log) {
    // Comes before validation, so help can be had with an incomplete or contradictory set of
    // options.
    if (args.empty() || options.help) {
        printAllHelp(std::cout);
        return EXIT_STATUS_OK;
    }
    // Validation receives the options by mutable reference, so the thread count and the route have
    // to be taken from them afterwards.
    validate_options(options, log);
    apply_thread_count(options);
    log_start_line(log);
    // Started after validation, so the reported time covers the mode itself. The steady clock does
    // not jump when the system time is changed during a long run.
    const auto clock_start = std::chrono::steady_clock::now();

    const Route route = choose_route(options);
    if (route == Route::NoMode) {
        generalHelp(std::cout);
        return EXIT_STATUS_OK;
    }
    const int status = run_mode(route, modes, options, log);
    // A mode that returns another status has not completed, so no run time is shown. The time goes
    // to standard output, not to the log.
    if (status == EXIT_STATUS_OK) {
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - clock_start;
        std::cout << "⏱️  Total run time: " << format_elapsed_seconds(elapsed.count()) << " seconds" << std::endl;
    }
    return status;
}

// The one place a failed run is reported: standard error and the log file (the
// file alone, so the console does not show the message twice). Returns the status.
int report_failure(const std::string& message, int status, Logger& log) {
    // The message below goes straight to the file, past the log's stream; flushing first keeps it
    // after the lines already logged.
    log.stream.flush();
    print_with_newline(std::cerr, message);
    print_with_newline(log.file, message);
    return status;
}

}  // namespace

// Returns the first input that is the same file as the path, or an empty string when there is no
// clash. The genotype option is a prefix, so geno stands for geno.bed, geno.bim and geno.fam.
// Options left empty are skipped. A new input option has to be added here to be protected.
std::string input_named_by(const RunOptions& options, const std::string& path) {
    std::vector<std::string> inputs = {options.phefile, options.kin_file, options.pedigree, options.keep,
                                       options.remove,  options.extract,  options.exclude};
    inputs.insert(inputs.end(), options.multi_kins.begin(), options.multi_kins.end());
    if (!options.bedfile.empty())
        for (const char* ext : {".bed", ".bim", ".fam"}) inputs.push_back(options.bedfile + ext);
    for (const std::string& input : inputs)
        if (!input.empty() && same_existing_file(path, input)) return input;
    return "";
}

// Throws at the first clash. Modes call it before they write, with the full list of files they may
// produce.
void refuse_overwriting_inputs(const RunOptions& options, const std::vector<std::string>& outputs) {
    for (const std::string& path : outputs) {
        const std::string input = input_named_by(options, path);
        if (!input.empty())
            throw std::runtime_error("Output file " + path + " would overwrite the input file " + input);
    }
}

void throw_mode_not_available(const std::string& mode) {
    throw std::runtime_error(mode + " is not available in this build.");
}

// The order of the tests is the precedence. --QC wins over --reml; multiple kernels with --predict
// go to prediction even when the MME flag is set, but without --predict that flag wins. A test-day
// run with rr_order 0 passes the random-regression test and is placed by the flags after it. Two
// traits need no --reml, and prediction without REML is what remains when --predict stands without
// an earlier match.
Route choose_route(const RunOptions& o) {
    if (o.qc) return Route::QC;
    if (o.kinship) return Route::Kinship;
    if (o.reml && !o.two_traits) {
        if (o.multi_kins_mode && o.predict_single) return Route::MultiComponentPredict;
        if (o.mme) return Route::SparseMME;
        if (o.multi_kins_mode) return Route::DenseMultiKernel;
        if (o.test_day && o.rr_order > 0) return Route::DenseTestDayRR;
        if (o.repeatability) return Route::DenseRepeatability;
        if (o.maternal_genetic) return Route::DenseMaternalGenetic;
        if (o.maternal_env) return Route::DenseMaternalEnv;
        return Route::DenseSingleTrait;
    }
    if (o.two_traits) return Route::TwoTraits;
    if (!o.predict_single) return Route::NoMode;
    return Route::PredictWithoutReml;
}

// The switch has no default, so compilers can warn when a new route lacks a label; the return
// after it serves values outside the enumerators.
std::string route_label(Route route) {
    switch (route) {
        case Route::QC: return "Genotype QC (--QC)";
        case Route::Kinship: return "The relationship-matrix mode (--kinship)";
        case Route::MultiComponentPredict: return "Multi-component prediction (--reml --multi-kins --predict)";
        case Route::DenseMultiKernel: return "Multi-kernel REML (--reml --multi-kins)";
        case Route::DenseTestDayRR: return "Dense random-regression test-day REML (--test-day --rr-order)";
        case Route::DenseRepeatability: return "Dense repeatability REML (--repeatability / --test-day)";
        case Route::DenseMaternalGenetic: return "Dense maternal-genetic REML (--maternal-genetic)";
        case Route::DenseMaternalEnv: return "Dense maternal-environment REML (--maternal-env)";
        case Route::DenseSingleTrait: return "Dense single-trait REML (--reml --kin-file)";
        case Route::SparseMME: return "Sparse MME REML (--reml --MME)";
        case Route::TwoTraits: return "Two-trait REML (--two-traits)";
        case Route::NoMode: return "No analysis";
        case Route::PredictWithoutReml: return "Prediction with a given heritability (--predict --h2)";
    }
    return "This mode";
}

// A route without an entry is refused by run_mode under its label, as happens to
// DenseMaternalGenetic. NoMode needs none, because run_logged answers it with the general help
// first.
ModeTable default_mode_table() {
    return {
        {Route::QC, run_qc_mode},
        {Route::Kinship, run_kinship_mode},
        {Route::DenseSingleTrait, run_dense_single_trait_mode},
        {Route::SparseMME, run_sparse_mme_mode},
        {Route::PredictWithoutReml, run_predict_without_reml_mode},
        {Route::DenseMultiKernel, run_multi_kernel_variance_mode},
        {Route::MultiComponentPredict, run_multi_component_predict_mode},
        {Route::DenseRepeatability, run_dense_repeatability_mode},
        {Route::TwoTraits, run_two_traits_mode},
        {Route::DenseMaternalEnv, run_dense_maternal_env_mode},
        {Route::DenseTestDayRR, run_dense_test_day_rr_mode},
    };
}

int run_driver(const std::vector<std::string>& args, const ModeTable& modes) {
    // Before the log exists, errors go to standard error alone.
    RunOptions options;
    try {
        // With no arguments the options keep their defaults, and run_logged prints the help.
        if (!args.empty()) options = parse_command_line(args, std::cerr);
    } catch (const std::exception& e) {
        print_with_newline(std::cerr, error_message_of(e));
        return EXIT_STATUS_INPUT;
    }

    const std::string log_path = options.out + ".log";
    // Has to precede the opening of the log. With --out data and a phenotype file data.log, the
    // log would otherwise be written into the phenotype file.
    const std::string overwritten = input_named_by(options, log_path);
    if (!overwritten.empty()) {
        print_with_newline(std::cerr, "❎ Error: The run log " + log_path + " would overwrite the input file " +
                                          overwritten + "; choose another --out.");
        return EXIT_STATUS_INPUT;
    }

    std::unique_ptr<Logger> log;
    try {
        log = std::make_unique<Logger>(log_path);
    } catch (const std::exception& e) {
        print_with_newline(std::cerr, error_message_of(e));
        return EXIT_STATUS_INPUT;
    }

    int status = EXIT_STATUS_OK;
    try {
        status = run_logged(args, options, modes, *log);
    } catch (const std::exception& e) {
        status = report_failure(error_message_of(e), exit_status_of(e), *log);
        // A usage error brings its own help text, printed after the message and on standard
        // output.
        if (const auto* usage = dynamic_cast<const UsageError*>(&e)) usage->print_help(std::cout);
    } catch (...) {
        status = report_failure("❎ Error: unknown failure", EXIT_STATUS_INPUT, *log);
    }
    // A log that lost lines is a failed run, even when the mode finished.
    if (!log->close()) {
        print_with_newline(std::cerr, "❎ Error: Failed to write the run log: " + log_path);
        // A failure status from the mode is kept; the log failure sets the status just when the
        // run had otherwise succeeded.
        if (status == EXIT_STATUS_OK) status = EXIT_STATUS_INPUT;
    }
    return status;
}

}  // namespace quennix
