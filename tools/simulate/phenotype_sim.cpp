/*
 * Turns raw breeding values into a scaled trait and gives each animal one phenotype record. The
 * founders alone set the centre and scale, which are then applied to all animals, so later
 * generations can drift from mean 0. Herd effects are drawn before the records that use them.
 */
#include "phenotype_sim.h"

#include <cmath>
#include <stdexcept>

#include "rng.h"

namespace qsim {

TraitSimulation simulate_phenotypes(const SimOptions& opts, const Population& pop, const std::vector<double>& raw_tbv) {
    TraitSimulation sim;
    PhenotypeModel& model = sim.model;
    model.sigma_a2 = opts.sigma_a2;
    // Solves h2 = sigma_a2 / (sigma_a2 + sigma_e2), so h2 must be above 0. With sigma_a2 1 and h2
    // 0.25 it gives 3, hence sd_p 2.
    model.sigma_e2 = opts.sigma_a2 * (1.0 - opts.h2) / opts.h2;
    const double sd_p = std::sqrt(model.sigma_a2 + model.sigma_e2);
    // Fixed effects on the scale of the trait: herds differ by about half a
    // phenotypic standard deviation, and 100 days of age add 0.5 of one.
    model.age_coefficient = 0.005 * sd_p;

    double sum = 0.0, sum_sq = 0.0;
    std::int64_t n_founders = 0;
    for (std::size_t i = 0; i < pop.animals.size(); ++i) {
        if (pop.animals[i].generation != 0) continue;
        sum += raw_tbv[i];
        ++n_founders;
    }
    const double founder_mean = sum / static_cast<double>(n_founders);
    for (std::size_t i = 0; i < pop.animals.size(); ++i)
        if (pop.animals[i].generation == 0) sum_sq += (raw_tbv[i] - founder_mean) * (raw_tbv[i] - founder_mean);
    const double founder_var = sum_sq / static_cast<double>(n_founders);
    // Written as a negation so that NaN, as from 0 / 0 without founders, is rejected too.
    if (!(founder_var > 0.0))
        throw std::runtime_error("no QTL segregates among the founders; use more --qtl or more --animals");
    // A raw founder variance of 4 with sigma_a2 1 gives scale 0.5, and 4 * 0.25 = 1.
    const double scale = std::sqrt(model.sigma_a2 / founder_var);
    sim.qtl_scale = scale;
    sim.tbv.resize(raw_tbv.size());
    for (std::size_t i = 0; i < raw_tbv.size(); ++i) sim.tbv[i] = (raw_tbv[i] - founder_mean) * scale;

    SimRng rng(opts.seed, Stream::Phenotype);
    for (std::int64_t h = 0; h < opts.herds; ++h) model.herd_effect.push_back(0.5 * sd_p * rng.normal());
    const double sd_e = std::sqrt(model.sigma_e2);
    // Both age limits are included: 300 to 700 is 401 values.
    const auto age_span = static_cast<std::uint64_t>(model.max_age_days - model.min_age_days + 1);
    sim.records.reserve(pop.animals.size());
    for (std::size_t i = 0; i < pop.animals.size(); ++i) {
        PhenotypeRecord r;
        r.animal = static_cast<std::int64_t>(i);
        r.herd = static_cast<std::int32_t>(rng.below(static_cast<std::uint64_t>(opts.herds)));
        r.age_days = model.min_age_days + static_cast<std::int32_t>(rng.below(age_span));
        r.residual = sd_e * rng.normal();
        r.missing = rng.bernoulli(opts.pheno_missing);
        r.value = model.mean + model.herd_effect[static_cast<std::size_t>(r.herd)] +
                  model.age_coefficient * r.age_days + sim.tbv[i] + r.residual;
        sim.records.push_back(r);
    }
    return sim;
}

}  // namespace qsim
