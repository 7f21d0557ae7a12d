#pragma once
// The multi-kernel runs (--reml --multi-kins): the records matched to the
// first kernel's IDs, every kernel aligned to the records, one
// multi-component fit (REML or HE regression) and its report and iteration
// trace; with --predict also the breeding values of every kernel ID.
#include <Eigen/Dense>

#include <string>
#include <vector>

#include "app/modes.h"
#include "reml_multi/multi_reml_records.h"

namespace quennix {

// The phenotyped records of a multi-kernel run, in phenotype-file order.
struct MultiKernelRecords {
    Eigen::VectorXd y;
    Eigen::MatrixXd X;  // full-rank fixed-effect design
    std::vector<std::string> record_ids;
};

// Single-precision kernels serve only the PCG-SLQ engine without HE.
bool multi_kernel_float_path(const RunOptions& options);

// Reads the first kernel's IDs and the phenotype table matched to them; with
// `log_counts` logs the ID and record counts.
MultiKernelRecords read_multi_kernel_records(const RunOptions& options, Logger& log, bool log_counts);

// The fit by the run's engine (HE regression, PCG-SLQ, low-rank or exact AI)
// on the record kernels; single-precision kernels serve PCG-SLQ only.
MultiComponentREMLResult fit_multi_kernel_model(const RunOptions& options, const std::vector<Eigen::MatrixXd>& kernels,
                                                const MultiKernelRecords& records, Logger& log);
MultiComponentREMLResult fit_multi_kernel_model(const RunOptions& options, const std::vector<Eigen::MatrixXf>& kernels,
                                                const MultiKernelRecords& records, Logger& log);

int run_multi_kernel_variance_mode(const RunOptions& options, Logger& log);

// Variance components as in the variance run, then breeding values per kernel
// and in total for every ID of the first kernel (prefix + ".ebv.total.txt").
int run_multi_component_predict_mode(const RunOptions& options, Logger& log);

}  // namespace quennix
