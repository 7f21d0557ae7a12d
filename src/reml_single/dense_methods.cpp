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
    DenseRemlMethod method;
    CallF32 run_f32;
    CallF64 run_f64;
};

// One generic lambda serves both precisions.
template <typename Fn>
DenseRemlMethodEntry entry(DenseRemlMethod method, Fn fn) {
    return {method, fn, fn};
}

// The methods of this build: a new method is one line here.
const std::vector<DenseRemlMethodEntry>& method_table() {
    static const std::vector<DenseRemlMethodEntry> table = {
        entry(DenseRemlMethod::Direct, [](const auto& c) { return Tolvary_direct(c.log, c.K, c.X, c.y, c.settings.max_iter, c.settings.step_method); }),
        entry(DenseRemlMethod::Cholesky, [](const auto& c) {
            return Tolvary_MKL_cho(c.K, c.X, c.y, c.settings.max_iter, c.settings.step_method, c.log.stream);
        }),
        entry(DenseRemlMethod::Eigen, [](const auto& c) {
            return Tolvary_eig_optimized_with_HE(c.log, c.K, c.X, c.y, c.settings.max_iter, c.settings.step_method);
        }),
        entry(DenseRemlMethod::LowRank, [](const auto& c) {
            return Tolvary_lowrank_adaptive_v3(c.log, c.K, c.X, c.y, c.settings.lowrank_ratio,
                                               c.settings.lowrank_maxrank, c.settings.max_iter,
                                               c.settings.step_method);
        }),
        entry(DenseRemlMethod::PcgSlq, [](const auto& c) {
            return Tolvary_PCG_SLQ(c.K, c.X, c.y, c.settings.max_iter, c.settings.step_method, c.settings.precision,
                                   PcgSlqSettings{}, c.log.stream);
        }),
    };
    return table;
}

const DenseRemlMethodEntry* find_method(DenseRemlMethod method) {
    for (const auto& e : method_table())
        if (e.method == method) return &e;
    return nullptr;
}

const DenseRemlMethodEntry& require_method(DenseRemlMethod method) {
    const DenseRemlMethodEntry* e = find_method(method);
    if (e == nullptr)
        throw std::logic_error(std::string("dense REML method ") + dense_reml_method_name(method) +
                               " is not in this build");
    return *e;
}

}  // namespace

bool dense_reml_method_available(DenseRemlMethod method) { return find_method(method) != nullptr; }

DenseSingleVarianceRecord run_dense_reml_method(DenseRemlMethod method, const DenseRemlCall<Eigen::MatrixXf>& call) {
    return require_method(method).run_f32(call);
}

DenseSingleVarianceRecord run_dense_reml_method(DenseRemlMethod method, const DenseRemlCall<Eigen::MatrixXd>& call) {
    return require_method(method).run_f64(call);
}

}  // namespace quennix
