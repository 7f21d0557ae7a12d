#pragma once
// What the dense runs of the record-level models (repeatability, maternal
// environment) share: the records, the engine choice, the kinship and the two
// record kernels, the fit by the multi-component engines and the prediction
// with its file set. The models differ in the second effect's grouping and in
// their words; those are arguments here.
#include <Eigen/Dense>

#include <functional>
#include <string>
#include <vector>

#include "app/modes.h"
#include "genotype/kinship_read.h"
#include "report/reliability_stats.h"
#include "reml_maternal/repeatability_prediction.h"
#include "reml_multi/multi_reml_records.h"

namespace quennix {

class OutputSet;

struct Records {
    Eigen::VectorXd y;
    Eigen::MatrixXd X;
    std::vector<std::string> x_labels;
    std::vector<std::string> record_ids;  // one per record, an animal's ID once per record
    std::size_t animals = 0;              // distinct record IDs
};

// The records of a maternal model, one per animal, with the dam of each read
// from --dam-col on the very line the phenotype reader kept.
struct RecordsWithDams {
    Records records;
    std::vector<std::string> dams;  // one per record, cleaned: empty when unknown or outside the kinship
    std::size_t distinct_dams = 0;
    std::size_t missing = 0;   // no usable dam label
    std::size_t outside = 0;   // a dam that is not a kinship ID
    std::size_t valid_rows() const { return dams.size() - missing - outside; }
};

// Logs the loading line, the record and dam counts and the warnings on
// missing and unknown dams, "... <incidence_word> incidence is set to zero
// ..." and "... <variance_word> variance may converge to the boundary.".
RecordsWithDams read_dam_records(const RunOptions& options, const std::vector<std::string>& kinship_ids,
                            const std::string& incidence_word, const std::string& variance_word, Logger& log);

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

// The result, iteration trace, .ebv, .beta and .anova paths of a run, refused
// as inputs before anything is read.
std::vector<std::string> record_model_output_paths(const std::string& prefix);

// Single-precision record kernels serve PCG-SLQ REML only.
bool record_model_float_path(const RunOptions& options, MultiVarMethod engine);

// The kinship of a run: on the double path the whole matrix (checked as a
// relationship kernel) with its IDs; on the float path only the IDs, the
// record kernel being read later over the records. Logs the count of IDs.
struct RecordModelKinship {
    KinshipWithIds kinship;  // empty matrix on the float path
    std::vector<std::string> ids;
};
RecordModelKinship read_record_model_kinship(const RunOptions& options, bool float_path, Logger& log);

// The genetic kernel over the records and the grouping kernel of the records
// by `groups` (one label per record; empty labels group nothing), in double or
// in float. `group_kernel` names the second kernel in the log
// ("permanent-environment kernel"), `model` the model in the float note.
struct RecordModelKernels {
    std::vector<Eigen::MatrixXd> d;
    std::vector<Eigen::MatrixXf> f;
};
RecordModelKernels build_record_model_kernels(const RunOptions& options, bool float_path,
                                              const KinshipWithIds& kinship, const Records& records,
                                              const std::vector<std::string>& groups,
                                              const std::string& group_kernel, const std::string& model, Logger& log);

// The line before the fit: HE settings, or "Using <model> <engine> REML algorithm...".
void log_record_model_fit_start(const RunOptions& options, MultiVarMethod engine, const std::string& model,
                                Logger& log);

// How a model predicts: its heading line, the two effects from the GLS
// solution, PEV and reliability (may throw std::bad_alloc: the run goes on
// without them), the word naming its EBV file in the log and the EBV writer.
struct RecordModelPrediction {
    std::string heading;
    // The GLS of the records, when the model's V is not a sum over the record
    // kernels (left empty: solve_record_gls over them).
    std::function<RecordGlsSolution()> gls;
    std::function<MultiComponentResult(const KinshipWithIds&, const RecordGlsSolution&)> effects;
    std::function<RepeatabilityReliabilityStats(const KinshipWithIds&)> reliability;
    std::string ebv_word;
    std::function<std::string(const MultiComponentResult&, const std::vector<std::string>&,
                              const RepeatabilityReliabilityStats*, OutputSet&)>
        write_ebv;
};

// Breeding values for every kinship ID, then the fixed effects of the same
// factorisation of V; the .ebv, .beta and .anova files are one set. Reloads the
// whole kinship in double when the fit ran on the float path.
void predict_record_model(const RunOptions& options, KinshipWithIds& kinship,
                          const std::vector<Eigen::MatrixXd>& record_kernels, const Records& records,
                          const MultiComponentREMLResult& fit, const RecordModelPrediction& model, Logger& log);

// Runs a dense record-model run, turning std::bad_alloc into the message that
// names `model` and its remedy.
int run_with_record_model_memory_message(const std::function<int()>& run, const std::string& model);

}  // namespace quennix
