#pragma once
// What the dense runs of the record-level models (repeatability, maternal
// environment) share: the records, the engine choice and the fit of the two
// record kernels by the multi-component engines.
#include <Eigen/Dense>

#include <string>
#include <vector>

#include "app/modes.h"
#include "reml_multi/multi_reml_records.h"

namespace quennix {

struct Records {
    Eigen::VectorXd y;
    Eigen::MatrixXd X;
    std::vector<std::string> x_labels;
    std::vector<std::string> record_ids;  // one per record, an animal's ID once per record
    std::size_t animals = 0;              // distinct record IDs
};

// --multi-var-method when given, else --var-method 4 or 5 mapped to low-rank
// or PCG-SLQ (logged "ℹ️  <mapping_word> model maps --var-method ..."), else
// exact AI ("ℹ️  <default_word> model uses multi-component method exact-ai by default.").
MultiVarMethod choose_record_model_engine(const RunOptions& options, Logger& log, const std::string& default_word,
                                          const std::string& mapping_word);

// The fit by the chosen engine (HE regression with --he); single-precision
// kernels serve PCG-SLQ only.
MultiComponentREMLResult fit_record_model(MultiVarMethod engine, const std::vector<Eigen::MatrixXd>& kernels,
                                          const Records& records, const std::vector<std::string>& names,
                                          const RunOptions& options, Logger& log);
MultiComponentREMLResult fit_record_model(const std::vector<Eigen::MatrixXf>& kernels, const Records& records,
                                          const std::vector<std::string>& names, const RunOptions& options,
                                          Logger& log);

// Double copies of single-precision kernels, each released once copied.
std::vector<Eigen::MatrixXd> widen_kernels(std::vector<Eigen::MatrixXf>& kernels);

}  // namespace quennix
