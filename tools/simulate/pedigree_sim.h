#pragma once
// The simulated animals: generations, sexes, parents and the genotyped subset.
#include <cstdint>
#include <string>
#include <vector>

#include "options.h"

namespace qsim {

enum class Sex : std::uint8_t { Male = 1, Female = 2 };

struct SimAnimal {
    std::string id;
    std::int32_t generation = 0;
    Sex sex = Sex::Male;
    // Positions of the parents in the population; -1 when the parent is not in
    // the data (founders, and the parents recorded as unknown).
    std::int64_t sire = -1;
    std::int64_t dam = -1;
    // A parent outside the data is an unrelated base animal: its gamete is a
    // fresh base haplotype, numbered here (-1 when the parent is in the data).
    std::int32_t sire_base_hap = -1;
    std::int32_t dam_base_hap = -1;
    bool genotyped = false;
};

struct Population {
    std::vector<SimAnimal> animals;  // parents before offspring, generation by generation
    std::int32_t n_base_haps = 0;    // haplotypes of founders and of parents outside the data
    std::vector<std::int64_t> genotyped;  // positions of the genotyped animals, in population order
};

// Males used as sires per generation: a tenth of the males, at least one.
std::int64_t sires_per_generation(std::int64_t n_males);

Population simulate_pedigree(const SimOptions& opts);

}  // namespace qsim
