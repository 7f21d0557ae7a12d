/*
 * Builds a second trait for animals that already have a first one, and writes both side by side.
 * Raw breeding values are centred and scaled on the founders, then joined with new herd effects
 * and a residual partly taken from the first trait. Second-trait records are made one per
 * first-trait record in the same order, and the writer relies on this to pair them by position.
 */
#include "two_trait_sim.h"

#include <cmath>
#include <fstream>
#include <stdexcept>

#include "output_files.h"
#include "rng.h"

namespace qsim {

TraitSimulation simulate_second_trait(const SimOptions& opts, const Population& pop, const std::vector<double>& raw_tbv2,
                                      const TraitSimulation& first) {
    TraitSimulation sim;
    PhenotypeModel& model = sim.model;
    model.mean = 50.0;
    model.sigma_a2 = opts.sigma_a2;
    model.sigma_e2 = opts.sigma_a2 * (1.0 - opts.h2_2) / opts.h2_2;
    double sum = 0.0, sum_sq = 0.0, founders = 0.0;
    for (std::size_t i = 0; i < pop.animals.size(); ++i)
        if (pop.animals[i].generation == 0) sum += raw_tbv2[i], founders += 1.0;
    const double mean = sum / founders;
    for (std::size_t i = 0; i < pop.animals.size(); ++i)
        if (pop.animals[i].generation == 0) sum_sq += (raw_tbv2[i] - mean) * (raw_tbv2[i] - mean);
    // Without founders the sum stays 0, so this also stops a run whose mean was 0 / 0; the negated
    // test catches NaN too.
    if (!(sum_sq > 0.0)) throw std::runtime_error("no QTL segregates among the founders; use more --qtl or more --animals");
    // Founder variance becomes sigma_a2: 4 founders with sum_sq = 10 and sigma_a2 = 10 give a
    // scale of 2, turning variance 2.5 into 10. Later generations share the shift and scale, so
    // their mean may leave zero.
    sim.qtl_scale = std::sqrt(model.sigma_a2 * founders / sum_sq);
    sim.tbv.resize(raw_tbv2.size());
    for (std::size_t i = 0; i < raw_tbv2.size(); ++i) sim.tbv[i] = (raw_tbv2[i] - mean) * sim.qtl_scale;

    SimRng rng(opts.seed, Stream::SecondTrait);
    const double sd_p = std::sqrt(model.sigma_a2 + model.sigma_e2), sd_e = std::sqrt(model.sigma_e2);
    const double sd_e1 = std::sqrt(first.model.sigma_e2), own = std::sqrt(1.0 - opts.re * opts.re);
    for (std::size_t h = 0; h < first.model.herd_effect.size(); ++h) model.herd_effect.push_back(0.5 * sd_p * rng.normal());
    for (const PhenotypeRecord& r1 : first.records) {
        PhenotypeRecord r = r1;
        // Dividing by sd_e1 standardises the first residual. The squared weights sum to 1, as with
        // re = 0.6 and own = 0.8, which keeps the variance at sigma_e2.
        r.residual = sd_e * (opts.re * r1.residual / sd_e1 + own * rng.normal());
        // Missingness is drawn separately for this trait; the value is still computed, and the
        // writer prints NA instead.
        r.missing = rng.bernoulli(opts.pheno_missing);
        r.value = model.mean + model.herd_effect[static_cast<std::size_t>(r.herd)] +
                  sim.tbv[static_cast<std::size_t>(r.animal)] + r.residual;
        sim.records.push_back(r);
    }
    return sim;
}

void write_two_trait_phenotypes(const std::string& path, const Population& pop, const TraitSimulation& first,
                                const TraitSimulation& second) {
    std::ofstream out(path);
    if (!out) throw std::runtime_error("cannot write " + path);
    out << "ID\ttrait\ttrait2\therd\tage\n";
    for (std::size_t k = 0; k < first.records.size(); ++k) {
        const PhenotypeRecord& a = first.records[k];
        const PhenotypeRecord& b = second.records[k];
        out << pop.animals[static_cast<std::size_t>(a.animal)].id << '\t'
            << (a.missing ? std::string("NA") : format_fixed(a.value, 6)) << '\t'
            << (b.missing ? std::string("NA") : format_fixed(b.value, 6)) << "\tH" << a.herd + 1 << '\t' << a.age_days
            << '\n';
    }
    // Closing flushes the buffer, so the check after it also sees a write that fails only at the
    // end.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace qsim
