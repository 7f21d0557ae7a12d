#include "app/multi_kernel_mode.h"

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "genotype/kinship_multi.h"
#include "genotype/kinship_read.h"
#include "phenotype/dense_phenotype.h"
#include "phenotype/design_rank.h"
#include "reml_multi/exact_reml.h"
#include "reml_multi/multi_component_report.h"

namespace quennix {

namespace {

// The engines this build holds; the others end the run before any input is read.
void require_available_engine(const RunOptions& o) {
    if (o.he) throw_mode_not_available("Multi-kernel HE regression (--reml --he --multi-kins)");
    if (o.multi_var_method == "pcg-slq")
        throw_mode_not_available(
            "The multi-component PCG-SLQ engine (the --multi-kins default; use --multi-var-method exact-ai)");
    if (o.multi_var_method == "lowrank")
        throw_mode_not_available("The multi-component low-rank engine (--multi-var-method lowrank)");
}

// Single-precision kernels serve only the PCG-SLQ engine without HE.
bool float_path(const RunOptions& o) {
    return o.precision == PRECISION_FLOAT32 && o.multi_var_method == "pcg-slq" && !o.he;
}

}  // namespace

int run_multi_kernel_variance_mode(const RunOptions& o, Logger& log) {
    require_available_engine(o);
    const int K = static_cast<int>(o.multi_kins.size());
    refuse_overwriting_inputs(o, {multi_component_result_path(o.out, K), multi_reml_iteration_trace_path(o.out)});

    log << (o.he ? "=== Multi-Component HE Regression Analysis ===\n" : "=== Multi-Component REML Analysis ===\n");
    const std::string& first = o.multi_kins.front();
    std::vector<std::string> kinship_ids =
        float_path(o) ? read_kinship_ids_auto(first) : read_kinship_auto(first, {}, true).second;
    log << "\t" << kinship_ids.size() << " individuals were detected in the kinship file.\n";
    const std::unordered_set<std::string> id_set(kinship_ids.begin(), kinship_ids.end());

    auto phenotype = readPhenotype(o.phefile, o.phe_pos, o.covar_work, o.qcovar_work, id_set, false);
    const Eigen::VectorXd y = std::get<0>(phenotype).col(0);
    const Eigen::MatrixXd& X = std::get<2>(phenotype);
    const std::vector<std::string>& record_ids = std::get<3>(phenotype);
    log << y.size() << " samples loaded\n";
    // A redundant fixed effect is named here, where the column labels are known.
    require_full_column_rank(X, std::get<5>(phenotype));

    log << "\n🧮 Using multi-component " << o.multi_var_method_display << " REML algorithm...\n"
        << "   Maximum likelihood estimation\n\n";
    const std::vector<Eigen::MatrixXd> kernels = readMultipleKinships(o.multi_kins, record_ids, log);
    MultiComponentREMLResult result =
        estimateVarianceByREML_Fast(kernels, X, y, o.component_names, log, o.max_iter, o.step_method);
    writeMultiComponentResults(result, o.out, log);
    return 0;
}

}  // namespace quennix
