// The multi-component prediction run (--reml --multi-kins --predict).
#include <string>
#include <utility>
#include <vector>

#include "app/multi_kernel_mode.h"
#include "genotype/kinship_multi.h"
#include "genotype/kinship_read.h"
#include "reml_multi/multi_component_ebv.h"
#include "reml_multi/multi_component_ebv_file.h"
#include "reml_multi/multi_component_report.h"

namespace quennix {

namespace {

// Step 1: the variance components on the record kernels, with the report.
template <typename KernelMatrix>
MultiComponentREMLResult estimate_components(const RunOptions& o, const std::vector<KernelMatrix>& kernels,
                                             const MultiKernelRecords& records, Logger& log) {
    log << "\n🏃 Step 1: Estimating variance components...\n";
    if (o.he)
        log << "   Using HE regression; REML iterations will be skipped.\n   HE max pairs: " << o.he_max_pairs << "\n";
    MultiComponentREMLResult result = fit_multi_kernel_model(o, kernels, records, log);
    writeMultiComponentResults(result, o.out, log);
    return result;
}

// Every kernel over all IDs of the first one, in that order.
std::vector<Eigen::MatrixXd> read_complete_kernels(const RunOptions& o, const std::vector<std::string>& all_ids,
                                                   Logger& log) {
    std::vector<Eigen::MatrixXd> complete;
    for (const std::string& path : o.multi_kins) {
        KinshipWithIds kinship = read_kinship_auto(log.console.err, path, all_ids, true);
        if (kinship.second.size() != all_ids.size())
            throw std::runtime_error("Complete kinship " + path + " does not contain all IDs from " +
                                     o.multi_kins.front());
        complete.push_back(std::move(kinship.first));
    }
    return complete;
}

// Step 2. When the records are exactly the kernels' individuals in their
// order, the record kernels are the complete ones and serve as they are.
MultiComponentResult predict(const RunOptions& o, std::vector<Eigen::MatrixXd>& record_kernels,
                             const MultiKernelRecords& records, const MultiComponentREMLResult& fit,
                             const std::vector<std::string>& all_ids, Logger& log) {
    if (records.record_ids == all_ids) {
        if (record_kernels.empty()) record_kernels = read_complete_kernels(o, all_ids, log);
        return getMultiComponentEBV_Simple(record_kernels, records.X, records.y, fit, log);
    }
    const std::vector<Eigen::MatrixXd> complete = read_complete_kernels(o, all_ids, log);
    if (record_kernels.empty()) record_kernels = readMultipleKinships(o.multi_kins, records.record_ids, log);
    return getMultiComponentEBV_Fixed(complete, record_kernels, records.X, records.y, fit, records.record_ids, all_ids,
                                      log);
}

}  // namespace

int run_multi_component_predict_mode(const RunOptions& o, Logger& log) {
    const int K = static_cast<int>(o.multi_kins.size());
    refuse_overwriting_inputs(o, {multi_component_result_path(o.out, K), multi_reml_iteration_trace_path(o.out),
                                  multi_component_ebv_path(o.out)});

    log << "=== Multi-Component Prediction ===\n";
    const MultiKernelRecords records = read_multi_kernel_records(o, log, false);

    // Double-precision record kernels are kept for the prediction; single-
    // precision ones are released after the fit and read again in double.
    std::vector<Eigen::MatrixXd> record_kernels;
    MultiComponentREMLResult fit;
    if (multi_kernel_float_path(o)) {
        fit = estimate_components(o, readMultipleKinshipsFloat(o.multi_kins, records.record_ids, log), records, log);
    } else {
        record_kernels = readMultipleKinships(o.multi_kins, records.record_ids, log);
        fit = estimate_components(o, record_kernels, records, log);
    }

    log << "\n🏃 Step 2: Predicting breeding values...\n";
    if (o.reliability)
        log << "⚠️  --reliability is not yet supported for multi-component EBV; "
            << "component EBV output will omit PEV/Reliability.\n";
    const std::vector<std::string> all_ids = read_kinship_ids_auto(log.console.err, o.multi_kins.front());
    const MultiComponentResult ebv = predict(o, record_kernels, records, fit, all_ids, log);
    writeMultiComponentEBV(ebv, all_ids, o.component_names, o.out, log);
    return 0;
}

}  // namespace quennix
