#include "app/record_models.h"

#include <algorithm>

#include "reml_multi/exact_reml.h"
#include "reml_multi/he_regression.h"
#include "reml_multi/lowrank_reml.h"
#include "reml_multi/pcg_slq_evaluation.h"
#include "reml_multi/pcg_slq_reml.h"

namespace quennix {

namespace {

template <typename KernelMatrix>
MultiComponentREMLResult fit_pcg_slq(const std::vector<KernelMatrix>& kernels, const Records& r,
                                     const std::vector<std::string>& names, const RunOptions& o, Logger& log) {
    return estimateVarianceByREML_PCG_SLQ(kernels, r.X, r.y, names, log, o.max_iter, std::max(5, o.hutch_score),
                                          MULTI_PCG_SLQ_LANCZOS_STEPS, MULTI_PCG_SLQ_MAXIT, MULTI_PCG_SLQ_TOL,
                                          o.probe_dist, o.probe_seed, o.step_method, o.precision);
}

}  // namespace

MultiVarMethod choose_record_model_engine(const RunOptions& o, Logger& log, const std::string& default_word,
                                          const std::string& mapping_word) {
    if (o.multi_var_method_given) return o.multi_var_method;
    if (!o.var_method_given) {
        log << "ℹ️  " << default_word << " model uses multi-component method exact-ai by default.\n";
        return MultiVarMethod::ExactAi;
    }
    const MultiVarMethod engine = o.var_method == DenseRemlMethod::LowRank  ? MultiVarMethod::LowRank
                                  : o.var_method == DenseRemlMethod::PcgSlq ? MultiVarMethod::PcgSlq
                                                                            : MultiVarMethod::ExactAi;
    log << "ℹ️  " << mapping_word << " model maps --var-method " << dense_reml_method_name(o.var_method)
        << " to multi-component method " << multi_var_method_name(engine) << ".\n";
    return engine;
}

MultiComponentREMLResult fit_record_model(MultiVarMethod engine, const std::vector<Eigen::MatrixXd>& kernels,
                                          const Records& r, const std::vector<std::string>& names,
                                          const RunOptions& o, Logger& log) {
    if (o.he) return estimateVarianceByHE(kernels, r.y, names, log, o.he_max_pairs, &r.X);
    switch (engine) {
        case MultiVarMethod::PcgSlq: return fit_pcg_slq(kernels, r, names, o, log);
        case MultiVarMethod::LowRank:
            return estimateVarianceByREML_LowRank(kernels, r.X, r.y, names, log, o.max_iter, o.lowrank_ratio,
                                                  o.lowrank_maxrank, o.step_method);
        case MultiVarMethod::ExactAi: break;
    }
    return estimateVarianceByREML_Fast(kernels, r.X, r.y, names, log, o.max_iter, o.step_method);
}

MultiComponentREMLResult fit_record_model(const std::vector<Eigen::MatrixXf>& kernels, const Records& r,
                                          const std::vector<std::string>& names, const RunOptions& o, Logger& log) {
    return fit_pcg_slq(kernels, r, names, o, log);
}

std::vector<Eigen::MatrixXd> widen_kernels(std::vector<Eigen::MatrixXf>& kernels) {
    std::vector<Eigen::MatrixXd> out;
    for (Eigen::MatrixXf& K : kernels) {
        out.push_back(K.cast<double>());
        K = Eigen::MatrixXf();  // released as soon as its copy exists
    }
    return out;
}

}  // namespace quennix
