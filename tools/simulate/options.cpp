/*
 * Turns the command line into a SimOptions value or throws a UsageError whose message names the
 * offending flag. Each flag that takes a value has a setter in a table, and most setters hand the
 * text to parse_int or parse_real, which accept it only if the whole text is a number in range.
 * Limits that involve two options are checked once all arguments are read, because flags may come
 * in any order. The simulation code builds on these limits, for example on there being a marker
 * for each chromosome.
 */
#include "options.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>

namespace qsim {

namespace {

// Both bounds are inclusive, and the error message quotes them together with the text that was
// given.
std::int64_t parse_int(const std::string& flag, const std::string& text, std::int64_t lo, std::int64_t hi) {
    std::int64_t v = 0;
    const char* end = text.data() + text.size();
    // from_chars skips no spaces and takes no plus sign, and it reports overflow through ec. It
    // stops at the first character that does not fit: "1e3" stops at the e, so ptr differs from
    // end and the text is refused rather than read as 1.
    auto [ptr, ec] = std::from_chars(text.data(), end, v);
    if (text.empty() || ec != std::errc() || ptr != end || v < lo || v > hi)
        throw UsageError(flag + " needs a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) +
                         ", got '" + text + "'");
    return v;
}

// Accepts a finite number in [lo, hi] (or [lo, hi) when hi_open).
double parse_real(const std::string& flag, const std::string& text, double lo, double hi, bool lo_open,
                  bool hi_open) {
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it, so a value left by an earlier call
    // would make a good number look bad.
    errno = 0;
    const double v = text.empty() ? NAN : std::strtod(text.c_str(), &end);
    // The end pointer must reach the end of the text, which refuses input such as "0.3x". For
    // empty text strtod is not called and end stays null, so emptiness is tested first.
    const bool whole = !text.empty() && end == text.c_str() + text.size() && errno == 0;
    // Written so that NaN fails every comparison and is rejected.
    const bool in_range = (lo_open ? v > lo : v >= lo) && (hi_open ? v < hi : v <= hi);
    // strtod also reads "inf" and "nan" as numbers, hence the separate test for a finite value.
    if (!whole || !std::isfinite(v) || !in_range) {
        // to_string writes six decimals; cutting the trailing zeros and then a bare point turns
        // 0.450000 into 0.45 and 1.000000 into 1.
        auto num = [](double x) {
            std::string s = std::to_string(x);
            s.erase(s.find_last_not_of('0') + 1);
            if (!s.empty() && s.back() == '.') s.pop_back();
            return s;
        };
        // The bracket shows whether the bound itself is allowed: --h2 prints (0, 1), while
        // --genotyped prints (0, 1].
        throw UsageError(flag + " needs a number in " + (lo_open ? "(" : "[") + num(lo) + ", " + num(hi) +
                         (hi_open ? ")" : "]") + ", got '" + text + "'");
    }
    return v;
}

}  // namespace

// The defaults quoted here are plain text, not read from SimOptions, so a changed default has to
// be edited in both places. The result is a string literal that the caller must not free.
const char* sim_usage() {
    return "quennix-simulate: writes a simulated breeding population (pedigree, PLINK genotypes,\n"
           "phenotypes and the true breeding values), reproducible from its seed.\n"
           "\n"
           "Usage: quennix-simulate [options]\n"
           "  --out PREFIX              output prefix (default sim)\n"
           "  --seed N                  random seed (default 1)\n"
           "  --animals N               animals in the data, founders included (default 1000)\n"
           "  --generations N           generations, the founders being the first (default 5)\n"
           "  --markers N               SNP markers (default 10000)\n"
           "  --chromosomes N           chromosomes, numbered from 1 (default 10); plink reads\n"
           "                            23 to 26 as X, Y, XY and MT unless given --chr-set\n"
           "  --qtl N                   QTL behind the true breeding values (default 100)\n"
           "  --qtl-on-markers          take the QTL among the markers (default: between them)\n"
           "  --genotyped F             fraction of the animals genotyped (default 1)\n"
           "  --missing-rate F          fraction of genotypes missing (default 0)\n"
           "  --missing-parent-rate F   fraction of parents unknown after the founders (default 0.05)\n"
           "  --dam-fraction F          fraction of each generation's females that are dams of the\n"
           "                            next (default 1: every female)\n"
           "  --min-maf F               least minor allele frequency of a marker in the base\n"
           "                            haplotypes (default 0.05)\n"
           "  --h2 F                    heritability (default 0.3)\n"
           "  --sigma-a2 F              additive genetic variance of the founders (default 1)\n"
           "  --herds N                 levels of the herd factor (default 5)\n"
           "  --pheno-missing F         fraction of trait values written as NA (default 0)\n"
           "  --records-per-animal N    also write PREFIX.repeated.txt: 1 to N records per animal\n"
           "                            with a permanent-environment effect (default: none)\n"
           "  --sigma-pe2 F             permanent-environment variance (default half of --sigma-a2)\n"
           "  --trait2-h2 F             add a second trait of this heritability; both traits go\n"
           "                            to PREFIX.two_traits.txt (ID, trait, trait2, herd, age)\n"
           "  --rg F                    genetic correlation of the two traits (default 0.5)\n"
           "  --re F                    residual correlation of the two traits (default 0)\n"
           "  --sigma-c2 F              also write PREFIX.maternal.txt: one record per animal with the\n"
           "                            environment of its dam, of this variance (default: none)\n"
           "  --help                    this text\n"
           "  --test-day-cows N         also write PREFIX.testday.txt: test days of the last N animals\n"
           "                            with genetic and PE lactation curves (default: none)\n"
           "  --test-day-min-records N  fewest test days per cow (default 3)\n"
           "  --test-day-max-records N  most test days per cow (default 10)\n"
           "\n"
           "Files: PREFIX.bed/.bim/.fam (genotyped animals), PREFIX.pedigree.txt,\n"
           "PREFIX.phenotypes.txt, PREFIX.truth.txt and PREFIX.qtl.txt; with --records-per-animal\n"
           "also PREFIX.repeated.txt and PREFIX.repeated_truth.txt; with --sigma-c2 also\n"
           "PREFIX.maternal.txt and PREFIX.maternal_truth.txt; with --test-day-cows also\n"
           "PREFIX.testday.txt and PREFIX.testday_truth.txt.\n";
}

// Expects the arguments without the program name. Flags are applied from left to right, so a
// repeated flag keeps its last value. Throws UsageError at the first problem found.
SimOptions parse_sim_options(const std::vector<std::string>& args) {
    SimOptions o;
    constexpr std::int64_t kMaxCount = 1000000000;  // keeps every index product far from overflow
    using Setter = std::function<void(const std::string&, const std::string&)>;
    // The setters write to o by reference, so the table must not outlive this call. --trait2-h2
    // also switches the second trait on; --rg and --re alone do not. The 0.45 limit of --min-maf
    // stays reachable with 64 templates: it rounds up to 29 carriers, below the even split of 32.
    const std::map<std::string, Setter> valued = {
        {"--out", [&](const std::string& f, const std::string& v) {
             if (v.empty()) throw UsageError(f + " needs a non-empty prefix");
             o.out = v;
         }},
        {"--seed", [&](const std::string& f, const std::string& v) {
             // The seed uses the full unsigned 64-bit range, which parse_int cannot hold. For an
             // unsigned type from_chars does not accept a minus sign, so "-1" is refused instead
             // of wrapping to a huge seed.
             std::uint64_t s = 0;
             const char* end = v.data() + v.size();
             auto [ptr, ec] = std::from_chars(v.data(), end, s);
             if (v.empty() || ec != std::errc() || ptr != end)
                 throw UsageError(f + " needs a whole number from 0 to 18446744073709551615, got '" + v + "'");
             o.seed = s;
         }},
        {"--animals", [&](const std::string& f, const std::string& v) { o.animals = parse_int(f, v, 2, 100000000); }},
        {"--generations", [&](const std::string& f, const std::string& v) { o.generations = parse_int(f, v, 1, 10000); }},
        {"--markers", [&](const std::string& f, const std::string& v) { o.markers = parse_int(f, v, 1, kMaxCount); }},
        {"--chromosomes", [&](const std::string& f, const std::string& v) { o.chromosomes = parse_int(f, v, 1, 1000); }},
        {"--qtl", [&](const std::string& f, const std::string& v) { o.qtl = parse_int(f, v, 1, 10000000); }},
        {"--genotyped", [&](const std::string& f, const std::string& v) { o.genotyped = parse_real(f, v, 0, 1, true, false); }},
        {"--missing-rate", [&](const std::string& f, const std::string& v) { o.missing_rate = parse_real(f, v, 0, 1, false, true); }},
        {"--missing-parent-rate", [&](const std::string& f, const std::string& v) { o.missing_parent_rate = parse_real(f, v, 0, 1, false, false); }},
        {"--dam-fraction", [&](const std::string& f, const std::string& v) { o.dam_fraction = parse_real(f, v, 0, 1, true, false); }},
        {"--min-maf", [&](const std::string& f, const std::string& v) { o.min_maf = parse_real(f, v, 0, 0.45, false, false); }},
        {"--h2", [&](const std::string& f, const std::string& v) { o.h2 = parse_real(f, v, 0, 1, true, true); }},
        {"--sigma-a2", [&](const std::string& f, const std::string& v) { o.sigma_a2 = parse_real(f, v, 0, 1e12, true, false); }},
        {"--herds", [&](const std::string& f, const std::string& v) { o.herds = parse_int(f, v, 1, 1000000); }},
        {"--pheno-missing", [&](const std::string& f, const std::string& v) { o.pheno_missing = parse_real(f, v, 0, 1, false, true); }},
        {"--records-per-animal", [&](const std::string& f, const std::string& v) { o.records_per_animal = parse_int(f, v, 1, 1000); }},
        {"--sigma-c2", [&](const std::string& f, const std::string& v) { o.sigma_c2 = parse_real(f, v, 0, 1e12, false, false); }},
        {"--sigma-pe2", [&](const std::string& f, const std::string& v) { o.sigma_pe2 = parse_real(f, v, 0, 1e12, false, false); }},
        {"--test-day-cows", [&](const std::string& f, const std::string& v) { o.test_day_cows = parse_int(f, v, 1, 100000000); }},
        {"--test-day-min-records", [&](const std::string& f, const std::string& v) { o.test_day_min_records = parse_int(f, v, 1, 1000); }},
        {"--test-day-max-records", [&](const std::string& f, const std::string& v) { o.test_day_max_records = parse_int(f, v, 1, 1000); }},
        {"--trait2-h2", [&](const std::string& f, const std::string& v) { o.h2_2 = parse_real(f, v, 0, 1, true, true); o.two_traits = true; }},
        {"--rg", [&](const std::string& f, const std::string& v) { o.rg = parse_real(f, v, -1, 1, true, true); }},
        {"--re", [&](const std::string& f, const std::string& v) { o.re = parse_real(f, v, -1, 1, true, true); }},
    };
    // The index also moves inside the loop: a flag with a value consumes two arguments.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& flag = args[i];
        if (flag == "--help") {
            // Parsing goes on after --help, so an unknown flag or a bad value later in the line
            // still throws.
            o.help = true;
        } else if (flag == "--qtl-on-markers") {
            o.qtl_on_markers = true;
        } else if (auto it = valued.find(flag); it != valued.end()) {
            if (i + 1 >= args.size()) throw UsageError(flag + " needs a value");
            // The next argument is taken as it stands, even if it looks like a flag: "--out
            // --seed" sets the prefix to "--seed".
            it->second(flag, args[++i]);
        } else {
            throw UsageError("unknown option " + flag + " (see --help)");
        }
    }
    // The caller only prints the usage text in this case, so options that do not fit together are
    // no reason to fail.
    if (o.help) return o;

    // Cross-checks: every generation that breeds needs a male and a female.
    if (o.animals < 2 * o.generations)
        throw UsageError("--animals must be at least twice --generations (each generation needs a sire and a dam)");
    // build_genome_map gives each chromosome one marker before it shares out the rest.
    if (o.chromosomes > o.markers) throw UsageError("--chromosomes cannot exceed --markers");
    // QTL on markers are distinct markers, so there cannot be more of them than markers. Between
    // markers there is no such limit.
    if (o.qtl_on_markers && o.qtl > o.markers) throw UsageError("--qtl cannot exceed --markers with --qtl-on-markers");
    // A small fraction can round to no animal at all: 0.0004 of 1000 animals is 0.4, which rounds
    // to 0 and is refused, while 0.0006 gives 1.
    if (std::llround(o.genotyped * static_cast<double>(o.animals)) < 1)
        throw UsageError("--genotyped leaves no animal genotyped");
    // Checked even without --test-day-cows. Setting just one of the two limits compares it with
    // the default of the other, so a minimum of 12 needs a higher maximum too when the default is
    // 10.
    if (o.test_day_min_records > o.test_day_max_records)
        throw UsageError("--test-day-min-records cannot exceed --test-day-max-records");
    // The cows are the last animals of the population, so their number cannot exceed its size.
    if (o.test_day_cows > o.animals) throw UsageError("--test-day-cows cannot exceed --animals");
    return o;
}

}  // namespace qsim
