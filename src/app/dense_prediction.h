#pragma once
// Breeding-value prediction of the dense single-trait routes, after REML and with
// a given h2: every individual of the relationship matrix gets an EBV, the fixed
// effects are reported, and with --reliability the EBV file gains SE, PEV and
// reliability columns.
#include <Eigen/Dense>

#include <string>
#include <vector>

#include "app/modes.h"
#include "reml_single/dense_single_result.h"

namespace quennix {

// The phenotyped records as read for the run.
struct PredictionRecords {
    const Eigen::VectorXd& y;
    const Eigen::MatrixXd& X;  // full-rank fixed-effect design
    const std::vector<std::string>& x_labels;
    const std::vector<std::string>& record_ids;
};

// K's row of each record (an ID listed twice in K maps to its later row); a
// record ID not in K throws std::runtime_error `missing_prefix` + ID.
std::vector<int> kinship_positions(const std::vector<std::string>& kinship_ids,
                                   const std::vector<std::string>& record_ids, const std::string& missing_prefix);

// The prediction block of the REML route from the fit's record: breeding
// values at its h2, PEVs scaled by its sigma_e2 when it is valid. Reads the
// whole relationship matrix again in the run's precision and writes <out>.ebv,
// .beta and .anova as one set. Errors carry the prefix "❎ Error during EBV
// prediction: ".
void run_dense_prediction_after_reml(const RunOptions& options, Logger& log, const PredictionRecords& records,
                                     const DenseSingleVarianceRecord& fit);

// The output files of the two prediction routes, for the check against inputs.
std::vector<std::string> prediction_outputs_after_reml(const RunOptions& options);
std::vector<std::string> prediction_outputs_without_reml(const RunOptions& options);

// Prediction with the --h2 heritability, without REML.
int run_predict_without_reml_mode(const RunOptions& options, Logger& log);

}  // namespace quennix
