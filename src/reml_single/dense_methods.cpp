#include "reml_single/dense_methods.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "core/number_text.h"
#include "numerics/trait_scale.h"
#include "reml_single/reml_cholesky.h"
#include "reml_single/eigen_reml.h"
#include "reml_single/lowrank_reml.h"
#include "reml_single/pcg_slq_reml.h"
#include "reml_single/reml_direct.h"

namespace quennix {

namespace {

// A method fits the standardised trait u.y and shows its progress in the
// trait's units through u.
using CallF32 = DenseSingleVarianceRecord (*)(const DenseRemlCall<Eigen::MatrixXf>&, const TraitScale&);
using CallF64 = DenseSingleVarianceRecord (*)(const DenseRemlCall<Eigen::MatrixXd>&, const TraitScale&);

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
        entry(DenseRemlMethod::Direct, [](const auto& c, const TraitScale& u) {
            return Tolvary_direct(c.log, c.K, c.X, u.y, c.settings.max_iter, c.settings.step_method, u);
        }),
        entry(DenseRemlMethod::Cholesky, [](const auto& c, const TraitScale& u) {
            CholeskyRemlSampling sampling;
            if (c.settings.probes > 0) sampling.probes = c.settings.probes;
            return Tolvary_MKL_cho(c.K, c.X, u.y, c.settings.max_iter, c.settings.step_method, c.log.stream, sampling,
                                   u);
        }),
        entry(DenseRemlMethod::Eigen, [](const auto& c, const TraitScale& u) {
            return Tolvary_eig_optimized_with_HE(c.log, c.K, c.X, u.y, c.settings.max_iter, c.settings.step_method, u);
        }),
        entry(DenseRemlMethod::LowRank, [](const auto& c, const TraitScale& u) {
            return Tolvary_lowrank_adaptive_v3(c.log, c.K, c.X, u.y, c.settings.lowrank_ratio,
                                               c.settings.lowrank_maxrank, c.settings.max_iter,
                                               c.settings.step_method, u);
        }),
        entry(DenseRemlMethod::PcgSlq, [](const auto& c, const TraitScale& u) {
            PcgSlqSettings slq;
            if (c.settings.probes > 0) slq.probes = c.settings.probes;
            return Tolvary_PCG_SLQ(c.K, c.X, u.y, c.settings.max_iter, c.settings.step_method, c.settings.precision,
                                   slq, c.log.stream, u);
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

// The method's record in the trait's units: variances and their SEs times s^2;
// h2 and its SE do not depend on the units.
DenseSingleVarianceRecord in_trait_units(const DenseSingleVarianceRecord& r, const TraitScale& u) {
    DenseSingleVarianceRecord out = make_dense_single_variance_record(
        r.converged, u.variance(r.sigma_a2), u.variance(r.sigma_e2), u.variance(r.se_sigma_a2),
        u.variance(r.se_sigma_e2), r.se_h2, r.iterations);
    out.valid = r.valid && out.valid;
    return out;
}

// The record of a fit on K / d for K as given: sigma_a2 and its SE divided by
// d; h2 is a monotone function of the fitted one, h = h_d / (h_d + d (1 - h_d)),
// so its SE is the fitted one times dh/dh_d = d / (h_d + d (1 - h_d))^2.
DenseSingleVarianceRecord in_kernel_units(const DenseSingleVarianceRecord& r, double d) {
    const double denominator = r.h2 + d * (1.0 - r.h2);
    DenseSingleVarianceRecord out =
        make_dense_single_variance_record(r.converged, r.sigma_a2 / d, r.sigma_e2, r.se_sigma_a2 / d, r.se_sigma_e2,
                                          r.se_h2 * d / (denominator * denominator), r.iterations);
    out.valid = r.valid && out.valid;
    return out;
}

// Relationship matrices (G, A, D) have diagonals near 1; the methods' floors
// and start rules assume a genetic variance of the trait's order. A matrix far
// from that is fitted divided by a power of two near its mean diagonal.
constexpr double KERNEL_SCALE_LIMIT = 16.0;

template <typename KMatrix, typename Run>
DenseSingleVarianceRecord run_standardised(const DenseRemlCall<KMatrix>& call, Run run) {
    // The methods' floors, ridges and tolerances are tuned for a trait of unit
    // spread; the standardised trait keeps every method on that path in any units.
    const TraitScale units = standardise_trait(call.X, call.y);
    const Eigen::Index n = call.K.rows();
    const double mean_diagonal =
        n > 0 && call.K.cols() == n ? call.K.diagonal().template cast<double>().mean() : 1.0;
    const double d = kernel_scale_power_of_two(mean_diagonal);
    if (d >= 1.0 / KERNEL_SCALE_LIMIT && d <= KERNEL_SCALE_LIMIT) return in_trait_units(run(call, units), units);
    // Only such a matrix pays for the scaled copy; the division is exact.
    call.log << "⚠️  The relationship matrix has a mean diagonal of " << detail::general_text(mean_diagonal, 6)
             << ": it is fitted divided by " << detail::general_text(d, 6)
             << " (the iteration table's sigma_a2 and h2 are those of the divided matrix) and the results are "
                "converted back.\n";
    using Scalar = typename KMatrix::Scalar;
    const KMatrix scaled = call.K / static_cast<Scalar>(d);
    const DenseRemlCall<KMatrix> scaled_call{call.log, scaled, call.X, call.y, call.settings};
    return in_trait_units(in_kernel_units(run(scaled_call, units), d), units);
}

}  // namespace

bool dense_reml_method_available(DenseRemlMethod method) { return find_method(method) != nullptr; }

DenseSingleVarianceRecord run_dense_reml_method(DenseRemlMethod method, const DenseRemlCall<Eigen::MatrixXf>& call) {
    return run_standardised(call, require_method(method).run_f32);
}

DenseSingleVarianceRecord run_dense_reml_method(DenseRemlMethod method, const DenseRemlCall<Eigen::MatrixXd>& call) {
    return run_standardised(call, require_method(method).run_f64);
}

}  // namespace quennix
