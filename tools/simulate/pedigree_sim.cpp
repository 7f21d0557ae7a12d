/*
 * Builds the population generation by generation, so that parents stand before their offspring.
 * Each pass assigns IDs and sexes, draws parents from prev_sires and prev_dams, then refills those
 * two lists for the next pass. These draws share one random stream, so adding or reordering a draw
 * changes the pedigree that follows. The genotyped subset is chosen at the end from a stream of
 * its own.
 */
#include "pedigree_sim.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "rng.h"

namespace qsim {

namespace {

// Pads with zeros to a common width, so that sorting IDs as text keeps population order: number 7
// at width 4 gives A0007.
std::string animal_id(std::int64_t number, int width) {
    std::string digits = std::to_string(number);
    if (static_cast<int>(digits.size()) < width) digits.insert(0, width - digits.size(), '0');
    return "A" + digits;
}

}  // namespace

// Adding 5 before the division rounds to the nearest tenth: 14 males give 1 sire, 15 give 2, and 4
// give 0, which is raised to 1.
std::int64_t sires_per_generation(std::int64_t n_males) { return std::max<std::int64_t>(1, (n_males + 5) / 10); }

Population simulate_pedigree(const SimOptions& opts) {
    SimRng rng(opts.seed, Stream::Pedigree);
    Population pop;
    const std::int64_t n = opts.animals;
    const std::int64_t g_count = opts.generations;
    pop.animals.resize(static_cast<std::size_t>(n));
    const int width = std::max<int>(4, static_cast<int>(std::to_string(n).size()));

    std::int64_t first = 0;
    std::vector<std::int64_t> prev_sires, prev_dams;
    for (std::int64_t g = 0; g < g_count; ++g) {
        // The first n % g_count generations take one extra animal, so the sizes add up to n: 1003
        // animals in 5 generations give 201, 201, 201, 200, 200.
        const std::int64_t size = n / g_count + (g < n % g_count ? 1 : 0);
        const std::int64_t end = first + size;
        std::int64_t males = 0;
        for (std::int64_t i = first; i < end; ++i) {
            SimAnimal& a = pop.animals[static_cast<std::size_t>(i)];
            a.id = animal_id(i + 1, width);
            a.generation = static_cast<std::int32_t>(g);
            a.sex = rng.below(2) == 0 ? Sex::Male : Sex::Female;
            males += a.sex == Sex::Male;
        }
        // Every generation breeds the next one, so it needs both sexes.
        if (males == 0) pop.animals[static_cast<std::size_t>(first)].sex = Sex::Male;
        // The two corrections change opposite ends of the generation. Having both sexes takes at
        // least two animals in it.
        if (males == size) pop.animals[static_cast<std::size_t>(end - 1)].sex = Sex::Female;

        for (std::int64_t i = first; i < end; ++i) {
            SimAnimal& a = pop.animals[static_cast<std::size_t>(i)];
            if (g == 0) {
                // A founder takes two new haplotypes, so animal 0 gets 0 and 1. The continue also
                // keeps founders away from the parent lists, which are still empty.
                a.sire_base_hap = pop.n_base_haps++;
                a.dam_base_hap = pop.n_base_haps++;
                continue;
            }
            // Draws in a fixed order whatever the outcome, so one rate does not shift the other.
            const bool sire_unknown = rng.bernoulli(opts.missing_parent_rate);
            const std::int64_t sire_pick = prev_sires[rng.below(prev_sires.size())];
            const bool dam_unknown = rng.bernoulli(opts.missing_parent_rate);
            const std::int64_t dam_pick = prev_dams[rng.below(prev_dams.size())];
            if (sire_unknown) a.sire_base_hap = pop.n_base_haps++;
            else a.sire = sire_pick;
            if (dam_unknown) a.dam_base_hap = pop.n_base_haps++;
            else a.dam = dam_pick;
        }

        // Sires of the next generation: a few of the males; dams: every female.
        std::vector<std::int64_t> male_pos;
        prev_dams.clear();
        for (std::int64_t i = first; i < end; ++i) {
            if (pop.animals[static_cast<std::size_t>(i)].sex == Sex::Male) male_pos.push_back(i);
            else prev_dams.push_back(i);
        }
        // Fewer dams, more offspring each: a subset drawn only when asked for, so
        // the default keeps its stream.
        if (opts.dam_fraction < 1.0 && !prev_dams.empty()) {
            const auto n_females = static_cast<std::int64_t>(prev_dams.size());
            // Rounds to the nearest count but keeps at least one dam: 0.25 of 10 females is 2.5,
            // so 3 are kept.
            const std::int64_t keep = std::max<std::int64_t>(
                1, static_cast<std::int64_t>(std::llround(opts.dam_fraction * static_cast<double>(n_females))));
            std::vector<std::int64_t> kept;
            for (std::int64_t k : choose_sorted_subset(n_females, keep, rng))
                kept.push_back(prev_dams[static_cast<std::size_t>(k)]);
            prev_dams.swap(kept);
        }
        const std::int64_t n_males = static_cast<std::int64_t>(male_pos.size());
        prev_sires.clear();
        // The subset holds indices into male_pos, which are mapped back to population positions
        // here.
        for (std::int64_t k : choose_sorted_subset(n_males, sires_per_generation(n_males), rng))
            prev_sires.push_back(male_pos[static_cast<std::size_t>(k)]);
        first = end;
    }

    // With a separate stream, the choice does not depend on how many draws the pedigree used. The
    // sorted result gives pop.genotyped its population order.
    SimRng geno_rng(opts.seed, Stream::Genotyped);
    const std::int64_t n_geno = std::llround(opts.genotyped * static_cast<double>(n));
    pop.genotyped = choose_sorted_subset(n, n_geno, geno_rng);
    for (std::int64_t i : pop.genotyped) pop.animals[static_cast<std::size_t>(i)].genotyped = true;
    return pop;
}

}  // namespace qsim
