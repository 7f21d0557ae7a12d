#pragma once
// Steps of the validation sequence that reject nothing: they settle settings
// that depend on other options and log the configuration a run will use, so the
// log states method and inputs before the analysis starts. Every line goes to
// the run log; numbers are formatted where they are written, so no line depends
// on the stream state an earlier line left.
#include <string>

#include "app/options.h"
#include "core/run_log.h"

namespace quennix {

// "default", "line-search", "dogleg", "multi-try", "ai-halving", "gcta-ai";
// any other value shows as "default".
std::string step_method_display_name(int step_method);

// With --multi-kins: the multi-kernel method from --multi-var-method, else from
// --var-method, else PCG-SLQ, with a note on which was taken.
void settle_multi_kernel_method(RunOptions& options, Logger& log);

// The working covariate lists of the single-trait routes; a test-day run without
// random regression adds its herd-test-day and days-in-milk columns.
void settle_working_covariates(RunOptions& options);

// The note that a given heritability replaces REML.
void log_given_heritability(const RunOptions& options, Logger& log);

// The kernel list with component names (derived from the paths when
// --component-names is absent, and stored as the run's names) and the method.
void log_multi_kernel_lines(RunOptions& options, Logger& log);

// The method lines of a single-kernel run.
void log_single_kernel_method_lines(const RunOptions& options, Logger& log);

// Which relationship input a two-trait run uses.
void log_two_trait_mode_line(const RunOptions& options, Logger& log);

// Shared --covar-pos / --qcovar-pos lists serve both traits when neither trait
// has a list of its own.
void share_two_trait_covariates(RunOptions& options, Logger& log);

}  // namespace quennix
