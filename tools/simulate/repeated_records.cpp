/*
 * Simulates two further record sets on top of an existing trait, one with repeated records per
 * animal and one with an effect of the dam, and writes each with its truth file. Both take TBVs,
 * herd effects and variances from the TraitSimulation but draw new herds, ages and residuals from
 * their own streams. The trait therefore has to be simulated first, from the same options and
 * population. Each writer expects the result of its matching simulate function.
 */
#include "repeated_records.h"

#include <cmath>
#include <string>
#include <vector>

#include "output_files.h"
#include "rng.h"

namespace qsim {

namespace {

// The truth file of a model with one effect beside the genetic one: its
// variances in comment lines, then each animal's TBV and second effect.
void write_second_effect_truth(const std::string& path, const std::string& what, const std::string& term,
                               const Population& pop, const TraitSimulation& trait, const std::string& sigma_name,
                               double sigma, const std::string& column, const std::vector<double>& effects) {
    std::ofstream truth = open_output(path);
    truth << "# quennix-simulate " << what << ": trait = mean + herd + age_coefficient * age + TBV + " << term
          << " + residual\n"
          << "# sigma_a2\t" << format_exact(trait.model.sigma_a2) << '\n'
          << "# " << sigma_name << '\t' << format_exact(sigma) << '\n'
          << "# sigma_e2\t" << format_exact(trait.model.sigma_e2) << '\n'
          << "ID\tTBV\t" << column << '\n';
    // trait.tbv and effects are read by population position, so both need one entry per animal.
    for (std::size_t i = 0; i < pop.animals.size(); ++i)
        truth << pop.animals[i].id << '\t' << format_fixed(trait.tbv[i], 6) << '\t' << format_fixed(effects[i], 6)
              << '\n';
    finish_output(truth, path);
}

}  // namespace

// Herds are drawn below opts.herds and index model.herd_effect, so the trait must have been
// simulated with at least that many herds.
RepeatedRecords simulate_repeated_records(const SimOptions& opts, const Population& pop, const TraitSimulation& trait) {
    const PhenotypeModel& model = trait.model;
    RepeatedRecords out;
    // A negative option selects the default, half of sigma_a2, while an explicit 0 is kept and
    // makes all permanent effects zero. The value used is stored in the result for the truth file.
    out.sigma_pe2 = opts.sigma_pe2 >= 0.0 ? opts.sigma_pe2 : 0.5 * opts.sigma_a2;
    SimRng rng(opts.seed, Stream::Repeated);
    const double sd_pe = std::sqrt(out.sigma_pe2), sd_e = std::sqrt(model.sigma_e2);
    const auto age_span = static_cast<std::uint64_t>(model.max_age_days - model.min_age_days + 1);
    const auto per_animal = static_cast<std::uint64_t>(opts.records_per_animal);
    out.pe.resize(pop.animals.size());
    for (std::size_t i = 0; i < pop.animals.size(); ++i) {
        // Drawn once per animal, outside the record loop, so that all its records share the
        // effect. That is what makes them alike beyond the TBV.
        out.pe[i] = sd_pe * rng.normal();
        // Gives 1 to N records, so no animal is left without one; with N = 3, draws of 0, 1 and 2
        // give 1, 2 and 3. N must be at least 1.
        const auto n_records = static_cast<std::int32_t>(1 + rng.below(per_animal));
        for (std::int32_t k = 0; k < n_records; ++k) {
            PhenotypeRecord r;
            r.animal = static_cast<std::int64_t>(i);
            // Herd and age are drawn anew for each record, so an animal can appear in several
            // herds.
            r.herd = static_cast<std::int32_t>(rng.below(static_cast<std::uint64_t>(opts.herds)));
            r.age_days = model.min_age_days + static_cast<std::int32_t>(rng.below(age_span));
            r.residual = sd_e * rng.normal();
            r.missing = rng.bernoulli(opts.pheno_missing);
            r.value = model.mean + model.herd_effect[static_cast<std::size_t>(r.herd)] +
                      model.age_coefficient * r.age_days + trait.tbv[i] + out.pe[i] + r.residual;
            out.records.push_back(r);
            // parity runs parallel to records, and the writer pairs the two by index, so both must
            // grow together.
            out.parity.push_back(k + 1);
        }
    }
    return out;
}

// Writes the data and then the truth file. The data file is closed and checked first, so a failure
// there throws before the truth file is opened.
void write_repeated_records(const std::string& prefix, const Population& pop, const TraitSimulation& trait,
                            const RepeatedRecords& repeated) {
    const std::string path = prefix + ".repeated.txt";
    std::ofstream out = open_output(path);
    out << "ID\ttrait\therd\tage\tparity\n";
    for (std::size_t k = 0; k < repeated.records.size(); ++k) {
        const PhenotypeRecord& r = repeated.records[k];
        out << pop.animals[static_cast<std::size_t>(r.animal)].id << '\t'
            << (r.missing ? std::string("NA") : format_fixed(r.value, 6)) << '\t' << herd_label(r.herd) << '\t'
            << r.age_days << '\t' << repeated.parity[k] << '\n';
    }
    finish_output(out, path);

    write_second_effect_truth(prefix + ".repeated_truth.txt", "repeated records", "PE", pop, trait, "sigma_pe2",
                              repeated.sigma_pe2, "PE", repeated.pe);
}

// sigma_c2 must be 0 or more here: it goes straight into a square root, and the option's negative
// value stands for no maternal records.
MaternalRecords simulate_maternal_records(const SimOptions& opts, const Population& pop, const TraitSimulation& trait) {
    const PhenotypeModel& model = trait.model;
    MaternalRecords out;
    out.sigma_c2 = opts.sigma_c2;
    SimRng rng(opts.seed, Stream::Maternal);
    const double sd_c = std::sqrt(out.sigma_c2), sd_e = std::sqrt(model.sigma_e2);
    const auto age_span = static_cast<std::uint64_t>(model.max_age_days - model.min_age_days + 1);
    out.dam_effect.resize(pop.animals.size());
    // Every animal gets an effect, males and childless females included, so a dam's population
    // position indexes the vector directly.
    for (double& c : out.dam_effect) c = sd_c * rng.normal();
    for (std::size_t i = 0; i < pop.animals.size(); ++i) {
        PhenotypeRecord r;
        r.animal = static_cast<std::int64_t>(i);
        r.herd = static_cast<std::int32_t>(rng.below(static_cast<std::uint64_t>(opts.herds)));
        r.age_days = model.min_age_days + static_cast<std::int32_t>(rng.below(age_span));
        r.residual = sd_e * rng.normal();
        r.missing = rng.bernoulli(opts.pheno_missing);
        // The record takes the effect of the animal's dam, not the animal's own entry. Offspring
        // of one dam share it, while an animal whose dam is not in the data, founders included,
        // gets 0.
        const std::int64_t dam = pop.animals[i].dam;
        r.value = model.mean + model.herd_effect[static_cast<std::size_t>(r.herd)] +
                  model.age_coefficient * r.age_days + trait.tbv[i] +
                  (dam >= 0 ? out.dam_effect[static_cast<std::size_t>(dam)] : 0.0) + r.residual;
        out.records.push_back(r);
    }
    return out;
}

// The dam column repeats the pedigree link so that the maternal effect can be fitted from this
// file; 0 marks the records that got no dam effect.
void write_maternal_records(const std::string& prefix, const Population& pop, const TraitSimulation& trait,
                            const MaternalRecords& maternal) {
    const std::string path = prefix + ".maternal.txt";
    std::ofstream out = open_output(path);
    out << "ID\ttrait\therd\tage\tdam\n";
    for (const PhenotypeRecord& r : maternal.records) {
        const SimAnimal& a = pop.animals[static_cast<std::size_t>(r.animal)];
        out << a.id << '\t' << (r.missing ? std::string("NA") : format_fixed(r.value, 6)) << '\t'
            << herd_label(r.herd) << '\t' << r.age_days << '\t'
            << (a.dam >= 0 ? pop.animals[static_cast<std::size_t>(a.dam)].id : std::string("0")) << '\n';
    }
    finish_output(out, path);

    // C_as_dam is the effect an animal passes to its offspring's records. The one in its own
    // record stands in its dam's row.
    write_second_effect_truth(prefix + ".maternal_truth.txt", "maternal records", "C(dam)", pop, trait, "sigma_c2",
                              maternal.sigma_c2, "C_as_dam", maternal.dam_effect);
}

}  // namespace qsim
