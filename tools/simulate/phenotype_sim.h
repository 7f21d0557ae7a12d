#pragma once
// True breeding values and phenotype records. One record per animal for now;
// models with repeated records or test days add their own record kinds here.
#include <cstdint>
#include <vector>

#include "options.h"
#include "pedigree_sim.h"

namespace qsim {

struct PhenotypeModel {
    double mean = 100.0;
    double sigma_a2 = 1.0;          // additive variance of the founders (the base population)
    double sigma_e2 = 1.0;
    double age_coefficient = 0.0;   // per day of age
    std::vector<double> herd_effect;
    std::int32_t min_age_days = 300;
    std::int32_t max_age_days = 700;
};

struct PhenotypeRecord {
    std::int64_t animal = 0;
    std::int32_t herd = 0;          // 0-based level; written as H1, H2, ...
    std::int32_t age_days = 0;
    double residual = 0.0;
    double value = 0.0;
    bool missing = false;           // the trait cell is written as NA
};

struct TraitSimulation {
    PhenotypeModel model;
    std::vector<double> tbv;        // one per animal
    double qtl_scale = 1.0;         // raw QTL effects times this are effects on the trait scale
    std::vector<PhenotypeRecord> records;
};

// raw_tbv: sum of QTL effects x derived-allele counts, one per animal. It is
// centred and scaled so that the founders have mean 0 and variance sigma_a2.
TraitSimulation simulate_phenotypes(const SimOptions& opts, const Population& pop, const std::vector<double>& raw_tbv);

}  // namespace qsim
