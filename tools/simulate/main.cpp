// quennix-simulate: writes a reproducible simulated breeding population for
// the examples, the tests and the benchmarks.
#include <chrono>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "genome_sim.h"
#include "options.h"
#include "output_files.h"
#include "pedigree_sim.h"
#include "phenotype_sim.h"
#include "repeated_records.h"
#include "test_day_records.h"
#include "two_trait_sim.h"

namespace {

// Serves both the list printed at the end and the cleanup after a failure. A new output file has
// to be added here, or a failed run would leave it behind.
const std::vector<std::string> kSuffixes = {".bed",          ".bim",       ".fam",    ".pedigree.txt",
                                            ".phenotypes.txt", ".truth.txt", ".qtl.txt",
                                            ".repeated.txt", ".repeated_truth.txt",
                                            ".maternal.txt", ".maternal_truth.txt",
                                            ".testday.txt",  ".testday_truth.txt"};
const char* const kTwoTraitSuffix = ".two_traits.txt";

// The order follows the data: the pedigree and the map feed gene dropping, which yields the raw
// breeding values, and the phenotypes are built on those. The optional record files come after the
// main trait because several of them take it as input.
void write_data_set(const qsim::SimOptions& opts) {
    using namespace qsim;
    const auto start = std::chrono::steady_clock::now();
    const Population pop = simulate_pedigree(opts);
    const GenomeMap map = build_genome_map(opts);

    const std::string& p = opts.out;
    write_fam(p + ".fam", pop);
    write_bim(p + ".bim", map);
    BedWriter bed(p + ".bed", static_cast<std::int64_t>(pop.genotyped.size()), opts.missing_rate, opts.seed);
    std::vector<double> raw_tbv, raw_tbv2;
    // Each marker goes to the .bed writer as soon as it is counted, so the full genotype matrix is
    // never held in memory.
    drop_genes(opts, pop, map, [&](std::int64_t, const std::vector<std::uint8_t>& counts) { bed.write_marker(counts); },
               raw_tbv, opts.two_traits ? &raw_tbv2 : nullptr);
    bed.close();

    const TraitSimulation trait = simulate_phenotypes(opts, pop, raw_tbv);
    write_pedigree(p + ".pedigree.txt", pop);
    write_phenotypes(p + ".phenotypes.txt", pop, trait);
    write_truth(p + ".truth.txt", opts, pop, trait);
    write_qtl(p + ".qtl.txt", map, trait);
    if (opts.records_per_animal > 0)
        write_repeated_records(p, pop, trait, simulate_repeated_records(opts, pop, trait));
    if (opts.two_traits)
        write_two_trait_phenotypes(p + kTwoTraitSuffix, pop, trait, simulate_second_trait(opts, pop, raw_tbv2, trait));
    // Zero is a valid variance and still asks for the file. The parser refuses negative values, so
    // a negative one means the option was not given.
    if (opts.sigma_c2 >= 0.0) write_maternal_records(p, pop, trait, simulate_maternal_records(opts, pop, trait));
    if (opts.test_day_cows > 0) write_test_day_records(p, pop, simulate_test_day_records(opts, pop));

    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << "quennix-simulate: " << pop.animals.size() << " animals in " << opts.generations << " generations, "
              << pop.genotyped.size() << " genotyped at " << map.marker_cm.size() << " markers on "
              << map.chromosomes.size() << " chromosomes (" << bed.missing_genotypes() << " genotypes missing), "
              << map.qtl.size() << " QTL, h2 " << format_fixed(opts.h2, 3) << ", seed " << opts.seed << '\n';
    // rfind with position 0 tests whether the suffix starts with the text, so ".repeated" covers
    // both the records and their truth file.
    for (const std::string& suffix : kSuffixes)
        if ((opts.records_per_animal > 0 || suffix.rfind(".repeated", 0) != 0) &&
            (opts.sigma_c2 >= 0.0 || suffix.rfind(".maternal", 0) != 0) &&
            (opts.test_day_cows > 0 || suffix.rfind(".testday", 0) != 0))
            std::cout << "  " << p << suffix << '\n';
    if (opts.two_traits) std::cout << "  " << p << kTwoTraitSuffix << '\n';
    std::cout << "Done in " << format_fixed(seconds, 2) << " s\n";
}

// Option errors are thrown before this is reached, so a mistyped flag does not delete an existing
// data set.
int run(const qsim::SimOptions& opts) {
    try {
        write_data_set(opts);
    } catch (...) {
        // A failed run leaves no part of a data set behind (nor one file of an
        // older set with the same prefix that would mix with the new ones).
        std::vector<std::string> suffixes = kSuffixes;
        suffixes.push_back(kTwoTraitSuffix);
        for (const std::string& suffix : suffixes) {
            // The error_code overloads keep a failed removal from throwing, which would replace
            // the error that is being reported.
            std::error_code ec;
            // Only regular files are removed; a directory of the same name stays.
            if (std::filesystem::is_regular_file(opts.out + suffix, ec)) std::filesystem::remove(opts.out + suffix, ec);
        }
        // Passes the original exception on to main, which prints it and sets the exit code.
        throw;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const qsim::SimOptions opts = qsim::parse_sim_options(std::vector<std::string>(argv + 1, argv + argc));
        if (opts.help) {
            std::cout << qsim::sim_usage();
            return 0;
        }
        // The UsageError handler comes first, so a bad option is reported without the "error:"
        // label that other failures get. Both return 1.
        return run(opts);
    } catch (const qsim::UsageError& e) {
        std::cerr << "quennix-simulate: " << e.what() << '\n';
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "quennix-simulate: error: " << e.what() << '\n';
        return 1;
    }
}
