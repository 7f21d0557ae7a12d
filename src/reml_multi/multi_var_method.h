#pragma once
// The engines of the multi-component REML, as --multi-var-method names them.

namespace quennix {

enum class MultiVarMethod {
    ExactAi,  // dense exact AI-REML, the reference path
    PcgSlq,   // matrix-free PCG with stochastic Lanczos quadrature
    LowRank,  // low-rank kernels and Woodbury identities
};

// The engine's name in the log.
inline const char* multi_var_method_name(MultiVarMethod method) {
    switch (method) {
        case MultiVarMethod::ExactAi: return "exact-ai";
        case MultiVarMethod::PcgSlq: return "pcg-slq";
        case MultiVarMethod::LowRank: return "low-rank";
    }
    return "exact-ai";
}

}  // namespace quennix
