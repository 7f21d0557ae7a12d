#include "reml_single/dense_methods.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "reml_single/reml_cholesky.h"
#include "reml_single/eigen_reml.h"
#include "reml_single/lowrank_reml.h"
#include "reml_single/pcg_slq_reml.h"
#include "reml_single/reml_direct.h"

namespace quennix {

namespace {

using CallF32 = DenseSingleVarianceRecord (*)(const DenseRemlCall<Eigen::MatrixXf>&);
using CallF64 = DenseSingleVarianceRecord (*)(const DenseRemlCall<Eigen::MatrixXd>&);

struct DenseRemlMethodEntry {
    int var_method;
    CallF32 run_f32;
    CallF64 run_f64;
};

// One generic lambda serves both precisions.
template <typename Fn>
DenseRemlMethodEntry method(int var_method, Fn fn) {
    return {var_method, fn, fn};
}

// The methods of this build: a new method is one line here.
const std::vector<DenseRemlMethodEntry>& method_table() {
    static const std::vector<DenseRemlMethodEntry> table = {
        method(1, [](const auto& c) { return Tolvary_direct(c.log, c.K, c.X, c.y, c.settings.max_iter, c.settings.step_method); }),
        method(2, [](const auto& c) {
            return Tolvary_MKL_cho(c.K, c.X, c.y, c.settings.max_iter, c.settings.step_method, c.log.stream);
        }),
        method(3, [](const auto& c) {
            return Tolvary_eig_optimized_with_HE(c.log, c.K, c.X, c.y, c.settings.max_iter, c.settings.step_method);
        }),
        method(4, [](const auto& c) {
            return Tolvary_lowrank_adaptive_v3(c.log, c.K, c.X, c.y, c.settings.lowrank_ratio,
                                               c.settings.lowrank_maxrank, c.settings.max_iter,
                                               c.settings.step_method);
        }),
        method(5, [](const auto& c) {
            return Tolvary_PCG_SLQ(c.K, c.X, c.y, c.settings.max_iter, c.settings.step_method, c.settings.precision,
                                   PcgSlqSettings{}, c.log.stream);
        }),
    };
    return table;
}

const DenseRemlMethodEntry* find_method(int var_method) {
    for (const auto& entry : method_table())
        if (entry.var_method == var_method) return &entry;
    return nullptr;
}

const DenseRemlMethodEntry& require_method(int var_method) {
    const DenseRemlMethodEntry* entry = find_method(var_method);
    if (entry == nullptr)
        throw std::logic_error("dense REML method " + std::to_string(var_method) + " is not in this build");
    return *entry;
}

}  // namespace

bool dense_reml_method_available(int var_method) { return find_method(var_method) != nullptr; }

DenseSingleVarianceRecord run_dense_reml_method(int var_method, const DenseRemlCall<Eigen::MatrixXf>& call) {
    return require_method(var_method).run_f32(call);
}

DenseSingleVarianceRecord run_dense_reml_method(int var_method, const DenseRemlCall<Eigen::MatrixXd>& call) {
    return require_method(var_method).run_f64(call);
}

}  // namespace quennix
