#pragma once
// Command-line settings of quennix-simulate.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace qsim {

struct SimOptions {
    std::string out = "sim";            // output prefix
    std::uint64_t seed = 1;
    std::int64_t animals = 1000;        // animals in the data, founders included
    std::int64_t generations = 5;       // generation 0 is the founders
    std::int64_t markers = 10000;
    std::int64_t chromosomes = 10;
    std::int64_t qtl = 100;
    bool qtl_on_markers = false;        // QTL are markers rather than loci between them
    double genotyped = 1.0;             // fraction of the animals in the PLINK files
    double missing_rate = 0.0;          // per genotype
    double missing_parent_rate = 0.05;  // per parent of a non-founder
    double dam_fraction = 1.0;          // share of a generation's females that breed the next one
    double min_maf = 0.05;              // marker ascertainment in the base population
    double h2 = 0.3;
    double sigma_a2 = 1.0;              // additive variance of the founders
    std::int64_t herds = 5;
    double pheno_missing = 0.0;         // fraction of trait cells written as NA
    std::int64_t records_per_animal = 0;  // repeated records: 1..N per animal; 0 writes none
    double sigma_c2 = -1.0;             // maternal-environment variance; below 0: no maternal records
    double sigma_pe2 = -1.0;            // permanent-environment variance; below 0: half of sigma_a2
    // A second trait (--trait2-h2): QTL effects correlated rg with the first
    // trait's, residuals correlated re; its own random streams, so the files of
    // the first trait keep their bytes.
    // Test-day records (--test-day-cows): the last N animals, min..max test
    // days each.
    std::int64_t test_day_cows = 0;
    std::int64_t test_day_min_records = 3;
    std::int64_t test_day_max_records = 10;
    bool two_traits = false;
    double h2_2 = 0.3;
    double rg = 0.5;
    double re = 0.0;
    bool help = false;
};

// A bad command line; what() is the message for the user.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

SimOptions parse_sim_options(const std::vector<std::string>& args);
const char* sim_usage();

}  // namespace qsim
