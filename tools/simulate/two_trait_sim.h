#pragma once
// A second trait recorded on the same animals as the first: its true breeding
// values from the QTL's second effects, its residual correlated re with the
// first trait's, its own herd effects on the first trait's herds and ages.
#include <string>
#include <vector>

#include "options.h"
#include "pedigree_sim.h"
#include "phenotype_sim.h"

namespace qsim {

TraitSimulation simulate_second_trait(const SimOptions& opts, const Population& pop, const std::vector<double>& raw_tbv2,
                                      const TraitSimulation& first);

// ID, trait, trait2, herd, age: one line per animal (NA where a trait is missing).
void write_two_trait_phenotypes(const std::string& path, const Population& pop, const TraitSimulation& first,
                                const TraitSimulation& second);

}  // namespace qsim
