#pragma once
// Repeated records (lactations, weighings): each animal with a record gets
// 1 to --records-per-animal of them, all sharing its true breeding value and a
// permanent-environment effect of its own, each with its own herd, age and
// residual. A stream of its own, so the single-record files do not change.
#include <cstdint>
#include <string>
#include <vector>

#include "options.h"
#include "pedigree_sim.h"
#include "phenotype_sim.h"

namespace qsim {

struct RepeatedRecords {
    double sigma_pe2 = 0.0;
    std::vector<double> pe;                  // one per animal
    std::vector<PhenotypeRecord> records;    // animal order, an animal's records together
    std::vector<std::int32_t> parity;        // 1, 2, ... per animal
};

// Maternal environment (weaning weights, litter traits): every animal whose
// dam is known gets an effect of that dam's environment, shared by all her
// offspring, in a record of its own.
struct MaternalRecords {
    double sigma_c2 = 0.0;
    std::vector<double> dam_effect;        // one per animal, as a dam
    std::vector<PhenotypeRecord> records;  // one per animal, in animal order
};

MaternalRecords simulate_maternal_records(const SimOptions& opts, const Population& pop, const TraitSimulation& trait);

// PREFIX.maternal.txt: ID, trait, herd, age, dam (0 when unknown);
// PREFIX.maternal_truth.txt: the variances, each animal's TBV and its effect as a dam.
void write_maternal_records(const std::string& prefix, const Population& pop, const TraitSimulation& trait,
                            const MaternalRecords& maternal);

RepeatedRecords simulate_repeated_records(const SimOptions& opts, const Population& pop, const TraitSimulation& trait);

// PREFIX.repeated.txt: ID, trait, herd, age, parity; PREFIX.repeated_truth.txt:
// the variances and each animal's TBV and permanent-environment effect.
void write_repeated_records(const std::string& prefix, const Population& pop, const TraitSimulation& trait,
                            const RepeatedRecords& repeated);

}  // namespace qsim
