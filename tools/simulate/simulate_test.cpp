// Tests of quennix-simulate: its random conversions, and the files it writes
// read back with readers written here (and plink 1.9 where installed).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "rng.h"
#include "test_util.h"

namespace {

using quennix::testutil::read_file;
using quennix::testutil::read_lines;
using quennix::testutil::run_program;
using quennix::testutil::TempDir;

// The byte comparisons of whole runs loop over this list, so an output file whose suffix is not
// here goes uncompared. Files that belong to an added option, such as .two_traits.txt, stay out
// because the run without that option is compared over the same list.
const std::vector<std::string> kSuffixes = {".bed", ".bim", ".fam", ".pedigree.txt", ".phenotypes.txt", ".truth.txt",
                                            ".qtl.txt"};

// The exit status is handed back unchecked, because some tests expect a failure; each caller has
// to test it before it reads the files.
quennix::testutil::RunResult simulate(const std::vector<std::string>& args) { return run_program(QUENNIX_SIMULATE_BIN, args); }

// A run of blanks counts as one separator, so an empty field vanishes and later fields move up by
// one. That suits files whose columns are all filled.
std::vector<std::string> split_ws(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> f;
    for (std::string s; in >> s;) f.push_back(s);
    return f;
}

// Unlike split_ws, this keeps an empty cell between two tabs, so column numbers hold: "a\t\tb"
// gives three cells. An empty cell after the last tab is dropped, and an empty line gives no
// cells.
std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> f;
    std::string cell;
    std::istringstream in(line);
    while (std::getline(in, cell, '\t')) f.push_back(cell);
    return f;
}

// A simulated data set read back: genotypes as first-allele counts (-1 missing).
struct DataSet {
    std::vector<std::string> fam_ids;
    std::vector<std::vector<std::string>> bim;
    std::vector<std::vector<int>> geno;  // [marker][sample]
    std::vector<std::string> ped_ids;
    std::unordered_map<std::string, std::pair<std::string, std::string>> parents;
    // Index into ped_ids, which is in file order. A repeated ID overwrites its entry here but is
    // appended there, so the two sizes differ exactly when the pedigree has a duplicate.
    std::unordered_map<std::string, std::size_t> ped_pos;
    std::map<std::string, double> truth_keys;  // "# key<TAB>value" lines with one number
    std::map<std::string, double> herd_effect;
    struct TruthRow {
        int generation;
        char sex;
        bool genotyped;
        double tbv, residual;
    };
    std::unordered_map<std::string, TruthRow> truth;
    std::string bed_bytes;
};

// Reads the .fam before the .bed because the number of samples sets the length of a marker's row.
// The fields needed are taken with .at(), so a short line or a cut-off .bed throws instead of
// giving wrong data.
DataSet load(const std::string& prefix) {
    DataSet d;
    for (const auto& line : read_lines(prefix + ".fam")) d.fam_ids.push_back(split_ws(line).at(1));
    for (const auto& line : read_lines(prefix + ".bim")) d.bim.push_back(split_ws(line));
    d.bed_bytes = read_file(prefix + ".bed");
    // Four genotypes share a byte and each marker starts on a new one, so the row length is n / 4
    // rounded up: 301 samples take 76 bytes.
    const std::size_t n = d.fam_ids.size(), row = (n + 3) / 4;
    for (std::size_t j = 0; j < d.bim.size(); ++j) {
        std::vector<int> g(n);
        for (std::size_t i = 0; i < n; ++i) {
            // Skips the three header bytes and j whole rows. Within a byte the first sample sits
            // in the lowest two bits: sample 5 is in byte 1 of its row, shifted down by 2.
            const unsigned byte = static_cast<unsigned char>(d.bed_bytes.at(3 + j * row + i / 4));
            const unsigned code = (byte >> (2 * (i % 4))) & 3u;
            // Turns the two-bit code into copies of the first .bim allele: 0 is two copies, 1 is
            // missing, 2 is heterozygous and 3 is none. The byte 0xE4 holds the codes 0, 1, 2, 3
            // from the low end and so reads as 2, -1, 1, 0.
            g[i] = code == 0 ? 2 : code == 1 ? -1 : code == 2 ? 1 : 0;
        }
        d.geno.push_back(std::move(g));
    }
    const auto ped = read_lines(prefix + ".pedigree.txt");
    for (std::size_t k = 1; k < ped.size(); ++k) {
        const auto f = split_tabs(ped[k]);
        // The size is taken before the push_back below, so it is the index this animal is about to
        // get. Swapping the two lines would shift every position by one.
        d.ped_pos[f.at(0)] = d.ped_ids.size();
        d.ped_ids.push_back(f.at(0));
        d.parents[f.at(0)] = {f.at(1), f.at(2)};
    }
    bool in_table = false;
    for (const auto& line : read_lines(prefix + ".truth.txt")) {
        if (line.rfind("# ", 0) == 0) {
            const auto f = split_tabs(line.substr(2));
            // Herd lines have three cells and go to their own map, since they would otherwise
            // overwrite each other under the one key "herd". Other lines keep just their first
            // value, which must be a number or std::stod throws.
            if (f.size() == 3 && f[0] == "herd") d.herd_effect[f[1]] = std::stod(f[2]);
            else if (f.size() >= 2) d.truth_keys[f[0]] = std::stod(f[1]);
            continue;
        }
        if (!in_table) {
            in_table = true;  // the column header
            continue;
        }
        const auto f = split_tabs(line);
        d.truth[f.at(0)] = {std::stoi(f.at(1)), f.at(2).at(0), f.at(3) == "1", std::stod(f.at(4)), std::stod(f.at(5))};
    }
    return d;
}

// Pearson correlation in two passes, means first. If either vector is constant the result is 0 /
// 0, a NaN, which callers with such data must catch. Both vectors must have the same length.
double correlation(const std::vector<double>& x, const std::vector<double>& y) {
    const double n = static_cast<double>(x.size());
    double mx = 0, my = 0;
    for (std::size_t i = 0; i < x.size(); ++i) mx += x[i] / n, my += y[i] / n;
    double sxy = 0, sxx = 0, syy = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        sxy += (x[i] - mx) * (y[i] - my);
        sxx += (x[i] - mx) * (x[i] - mx);
        syy += (y[i] - my) * (y[i] - my);
    }
    return sxy / std::sqrt(sxx * syy);
}

// Divides by n, not n - 1. The choice shows where the founders' breeding values are held to
// sigma_a2 within 1e-4: with about 150 founders the other divisor would move the result by a
// factor of 150 / 149.
double variance(const std::vector<double>& x) {
    double m = 0, v = 0;
    for (double a : x) m += a;
    m /= static_cast<double>(x.size());
    for (double a : x) v += (a - m) * (a - m);
    return v / static_cast<double>(x.size());
}

// ---------------------------------------------------------------------------

TEST(SimRng, ConversionsHaveTheirDistributions) {
    // The seed is fixed, so the test gives the same result on each run. The bounds below are
    // several standard errors wide: the mean of 200000 uniforms has one of about 0.00065 against
    // the 0.005 allowed.
    qsim::SimRng rng(7, qsim::Stream::Pedigree);
    const int n = 200000;
    double su = 0, suu = 0, sz = 0, szz = 0, sz4 = 0, se = 0;
    std::vector<int> bins(3, 0);
    int low_third = 0;
    for (int k = 0; k < n; ++k) {
        const double u = rng.uniform();
        ASSERT_TRUE(u >= 0.0 && u < 1.0);
        su += u;
        suu += u * u;
        const double z = rng.normal();
        sz += z;
        szz += z * z;
        sz4 += z * z * z * z;
        se += rng.exponential(2.0);
        ++bins[rng.below(3)];
        // With bound 3 * 2^62 a plain remainder would give the lowest third half of the mass.
        low_third += rng.below(std::uint64_t{3} << 62) < (std::uint64_t{1} << 62);
    }
    EXPECT_NEAR(su / n, 0.5, 0.005);
    // Uses the known mean 0.5 in place of the sample mean, so this is E[u^2] - 1/4, which is 1/12
    // for a uniform on [0, 1).
    EXPECT_NEAR(suu / n - 0.25, 1.0 / 12, 0.002);
    EXPECT_NEAR(sz / n, 0.0, 0.01);
    EXPECT_NEAR(szz / n, 1.0, 0.015);
    // The fourth moment of a standard normal is 3. Mean and variance alone would also accept other
    // shapes, for example a scaled uniform, whose fourth moment is 1.8.
    EXPECT_NEAR(sz4 / n, 3.0, 0.1);
    EXPECT_NEAR(se / n, 0.5, 0.005);
    for (int b : bins) EXPECT_NEAR(b / double(n), 1.0 / 3, 0.005);
    EXPECT_NEAR(low_third / double(n), 1.0 / 3, 0.005);
}

TEST(SimRng, PortableLogMatchesTheCLibrary) {
    // Covers exact powers of two, the smallest value uniform_positive can return (2^-53), the
    // neighbours of 1 where the logarithm nearly cancels, mantissas next to the sqrt(1/2) switch
    // in portable_log, and very large and very small exponents.
    std::vector<double> xs = {1.0, 2.0, 0.5, 0x1.0p-53, 0x1.0p-106, 1.0 - 0x1.0p-53, 1.0 + 0x1.0p-52, 0.7071067811865476,
                              1.4142135623730951, 3.0, 10.0, 1e300, 1e-300};
    qsim::SimRng rng(3, qsim::Stream::Map);
    for (int k = 0; k < 100000; ++k) xs.push_back(rng.uniform_positive());
    for (double x : xs) {
        const double ref = std::log(x);
        // The error allowed is relative, four machine epsilons of the reference value. The 1e-300
        // terms keep the bound above zero at x = 1, where the logarithm itself is 0.
        EXPECT_LE(std::fabs(qsim::portable_log(x) - ref), 4 * std::numeric_limits<double>::epsilon() * std::max(1e-300, std::fabs(ref)) + 1e-300)
            << "x = " << x;
    }
    // The values lie on both sides of the switch in portable_log1p: -0.29 and 0.41 themselves take
    // the portable_log path, -0.01 and 0.3 the series. At -1e-17 the sum 1 + y rounds to 1, so
    // only the series keeps the answer from being 0. At y = 0 the tolerance is 0 too, hence a
    // "less or equal" check.
    for (double y : {-0.999, -0.5, -0.29, -0.01, -1e-9, -1e-17, 0.0, 1e-12, 0.3, 0.41, 5.0}) {
        const double ref = std::log1p(y);
        EXPECT_LE(std::fabs(qsim::portable_log1p(y) - ref), 4 * std::numeric_limits<double>::epsilon() * std::fabs(ref))
            << "y = " << y;
    }
}

TEST(Simulate, SameSeedGivesTheSameBytesAndAnotherSeedDoesNot) {
    TempDir dir;
    // Partial genotyping and both missing rates are switched on so that the draws behind them also
    // have to repeat from run to run.
    const std::vector<std::string> common = {"--animals", "150", "--markers", "400", "--chromosomes", "3",
                                             "--genotyped", "0.7", "--missing-rate", "0.02", "--pheno-missing", "0.1"};
    // ASSERT_EQ leaves the function it stands in with a plain return, so the lambda must return
    // void, and a failure ends this lambda but not the test around it.
    auto run = [&](const std::string& name, const std::string& seed) {
        auto args = common;
        args.insert(args.end(), {"--seed", seed, "--out", dir.file(name)});
        const auto r = simulate(args);
        ASSERT_EQ(r.status, 0) << r.err;
    };
    run("a", "11");
    run("b", "11");
    run("c", "12");
    for (const auto& s : kSuffixes) {
        const std::string a = read_file(dir.file("a" + s));
        // Two empty files would pass the comparison below, so the contents are first shown to be
        // there.
        EXPECT_FALSE(a.empty()) << s;
        EXPECT_EQ(a, read_file(dir.file("b" + s))) << s;
    }
    for (const std::string s : {".bed", ".pedigree.txt", ".phenotypes.txt", ".truth.txt"})
        EXPECT_NE(read_file(dir.file("a" + s)), read_file(dir.file("c" + s))) << s;
}

// One moderate population read back and checked for the structure a breeder expects.
class SimulatedPopulation : public ::testing::Test {
protected:
    // Runs once for the whole fixture, so the tests share one simulation and one parsed copy and
    // must treat both as read-only. The odd 601 animals at 0.5 genotyped give a sample count that
    // leaves padding bits to check.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        const auto r = simulate({"--animals", "601", "--generations", "4", "--markers", "2000", "--chromosomes", "4",
                                 "--genotyped", "0.5", "--missing-rate", "0.02", "--missing-parent-rate", "0.15",
                                 "--h2", "0.4", "--herds", "6", "--pheno-missing", "0.05", "--seed", "2024", "--out",
                                 dir_->file("pop")});
        ASSERT_EQ(r.status, 0) << r.err;
        data_ = new DataSet(load(dir_->file("pop")));
    }
    // The parsed data holds its own copies of everything, so it does not depend on the directory
    // and the order of the two deletes is free.
    static void TearDownTestSuite() {
        delete data_;
        delete dir_;
    }
    static TempDir* dir_;
    static DataSet* data_;
};
TempDir* SimulatedPopulation::dir_ = nullptr;
DataSet* SimulatedPopulation::data_ = nullptr;

TEST_F(SimulatedPopulation, PlinkFilesAreAConsistentSnpMajorSet) {
    const DataSet& d = *data_;
    const std::size_t n = d.fam_ids.size(), m = d.bim.size();
    EXPECT_EQ(n, 301u);  // round(0.5 * 601); 301 is not a multiple of 4, so rows end in padding
    EXPECT_EQ(m, 2000u);
    // Fatal on purpose: the loop below indexes the bytes without a bounds check and relies on this
    // exact size.
    ASSERT_EQ(d.bed_bytes.size(), 3 + m * ((n + 3) / 4));
    // The first two bytes are PLINK's file signature and the third says the genotypes are stored
    // marker by marker, which is the layout load() assumes.
    EXPECT_EQ(d.bed_bytes.substr(0, 3), std::string("\x6C\x1B\x01", 3));
    for (std::size_t j = 0; j < m; ++j) {
        // Picks the last byte of the marker's row. With 301 samples it holds one genotype, so the
        // shift is 2 and the upper six bits must be zero. For a multiple of four the shift would
        // be 0 and real genotypes would be taken for padding.
        const unsigned last = static_cast<unsigned char>(d.bed_bytes[3 + j * ((n + 3) / 4) + (n + 3) / 4 - 1]);
        ASSERT_EQ(last >> (2 * (n % 4)), 0u) << "padding of marker " << j;
    }
    // .bim: chromosomes 1..4 in order, positions increasing within each, unique IDs, two distinct alleles.
    std::set<std::string> ids;
    for (std::size_t j = 0; j < m; ++j) {
        const auto& f = d.bim[j];
        ASSERT_EQ(f.size(), 6u);
        EXPECT_TRUE(ids.insert(f[1]).second);
        EXPECT_NE(f[4], f[5]);
        // Base-pair and genetic positions are compared within a chromosome only, since they start
        // again on the next one. At a change of chromosome the number has to rise by exactly 1, so
        // none is skipped or comes back later.
        if (j > 0 && f[0] == d.bim[j - 1][0]) {
            EXPECT_GT(std::stoll(f[3]), std::stoll(d.bim[j - 1][3]));
            EXPECT_GT(std::stod(f[2]), std::stod(d.bim[j - 1][2]));
        } else if (j > 0) {
            EXPECT_EQ(std::stoi(f[0]), std::stoi(d.bim[j - 1][0]) + 1);
        }
    }
    // Missing genotypes at about the asked rate.
    double missing = 0;
    for (const auto& g : d.geno) missing += std::count(g.begin(), g.end(), -1);
    EXPECT_NEAR(missing / double(n * m), 0.02, 0.003);
}

TEST_F(SimulatedPopulation, Plink19ReadsTheSetWithTheSameAlleleCounts) {
    if (!quennix::testutil::fs::exists("/usr/bin/plink1.9")) GTEST_SKIP() << "plink1.9 not installed";
    const std::string out = dir_->file("plinkfreq");
    // PLINK counts alleles in founders only unless told otherwise, so --nonfounders is needed to
    // match the counts made here over all samples.
    const auto r = run_program("/usr/bin/plink1.9", {"--bfile", dir_->file("pop"), "--freq", "counts", "--nonfounders",
                                                     "--allow-no-sex", "--out", out});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto lines = read_lines(out + ".frq.counts");
    ASSERT_EQ(lines.size(), data_->bim.size() + 1);
    for (std::size_t j = 0; j < data_->bim.size(); ++j) {
        // CHR SNP A1 A2 C1 C2 G0: C1 counts A1, which plink may swap to the minor allele.
        const auto f = split_ws(lines[j + 1]);
        ASSERT_EQ(f[1], data_->bim[j][1]);
        long first = 0, second = 0, missing = 0;
        for (int g : data_->geno[j]) {
            // A called genotype adds two alleles in total, split as g and 2 - g; a missing one
            // adds to neither count and is compared with PLINK's G0 column instead.
            if (g < 0) ++missing;
            else first += g, second += 2 - g;
        }
        const long c1 = std::stol(f[4]), c2 = std::stol(f[5]);
        // If PLINK kept our first allele as A1 the counts match directly; if it swapped them, C1
        // has to equal our second count. Without this branch each swapped marker would look like
        // an error.
        if (f[2] == data_->bim[j][4]) {
            EXPECT_EQ(c1, first) << f[1];
            EXPECT_EQ(c2, second) << f[1];
        } else {
            EXPECT_EQ(c1, second) << f[1];
            EXPECT_EQ(c2, first) << f[1];
        }
        EXPECT_EQ(std::stol(f[6]), missing) << f[1];
    }
}

TEST_F(SimulatedPopulation, PedigreeIsParentsFirstWithSexedParentsAndSomeUnknown) {
    const DataSet& d = *data_;
    ASSERT_EQ(read_lines(dir_->file("pop.pedigree.txt")).at(0), "animal\tsire\tdam");
    ASSERT_EQ(d.ped_ids.size(), 601u);
    std::set<std::string> sires, dams;
    int unknown = 0, parent_slots = 0;
    for (std::size_t k = 0; k < d.ped_ids.size(); ++k) {
        const std::string& id = d.ped_ids[k];
        const auto& t = d.truth.at(id);
        const auto& [sire, dam] = d.parents.at(id);
        // Founders have no parents by design. Skipping them keeps their zeros out of parent_slots,
        // where they would push the unknown share far above the 0.15 asked for.
        if (t.generation == 0) {
            EXPECT_EQ(sire, "0");
            EXPECT_EQ(dam, "0");
            continue;
        }
        for (const std::string* p : {&sire, &dam}) {
            ++parent_slots;
            if (*p == "0") {
                ++unknown;
                continue;
            }
            ASSERT_TRUE(d.ped_pos.count(*p)) << *p;
            // The strict comparison also rules out an animal that is its own parent. The tabular
            // method in a later test depends on this order.
            EXPECT_LT(d.ped_pos.at(*p), k) << id << " listed before its parent " << *p;
            EXPECT_EQ(d.truth.at(*p).generation, t.generation - 1);
        }
        if (sire != "0") {
            sires.insert(sire);
            EXPECT_EQ(d.truth.at(sire).sex, 'M');
        }
        if (dam != "0") {
            dams.insert(dam);
            EXPECT_EQ(d.truth.at(dam).sex, 'F');
        }
    }
    // Duplicates collapse in the map but not in the list, so equal sizes mean that no ID occurs
    // twice.
    EXPECT_EQ(d.ped_pos.size(), d.ped_ids.size()) << "IDs are unique";
    for (const auto& s : sires) EXPECT_EQ(dams.count(s), 0u) << s << " is both a sire and a dam";
    // 0.15 of 902 parent slots of the three later generations: sd about 0.012.
    EXPECT_NEAR(unknown / double(parent_slots), 0.15, 0.04);
    EXPECT_LT(sires.size(), dams.size() / 3) << "few sires, many dams";
    // The .fam carries the same parents.
    for (const auto& line : read_lines(dir_->file("pop.fam"))) {
        // The fields are family, ID, sire, dam and sex, with sex written as 1 for male and 2 for
        // female. The last check goes one way: each animal in the .fam must be flagged as
        // genotyped in the truth file.
        const auto f = split_ws(line);
        EXPECT_EQ(f[2], d.parents.at(f[1]).first);
        EXPECT_EQ(f[3], d.parents.at(f[1]).second);
        EXPECT_EQ(f[4], d.truth.at(f[1]).sex == 'M' ? "1" : "2");
        EXPECT_TRUE(d.truth.at(f[1]).genotyped);
    }
}

TEST_F(SimulatedPopulation, GenotypesFollowMendelAndCarryLinkage) {
    const DataSet& d = *data_;
    const std::size_t n = d.fam_ids.size(), m = d.bim.size();
    std::unordered_map<std::string, std::size_t> col;
    for (std::size_t i = 0; i < n; ++i) col[d.fam_ids[i]] = i;

    // Mendelian inheritance for every genotyped parent-offspring pair.
    int pairs = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& [sire, dam] = d.parents.at(d.fam_ids[i]);
        for (const std::string& p : {sire, dam}) {
            // Passes over parents that were not genotyped, and unknown ones too, since "0" is not
            // a sample ID.
            if (!col.count(p)) continue;
            ++pairs;
            const std::size_t pc = col[p];
            for (std::size_t j = 0; j < m; ++j) {
                const int a = d.geno[j][i], b = d.geno[j][pc];
                // A parent with two copies of an allele must pass one on, so parent and offspring
                // can never be opposite homozygotes, 0 against 2. Pairs with a missing call say
                // nothing and are left out.
                ASSERT_FALSE(a >= 0 && b >= 0 && std::abs(a - b) == 2)
                    << d.fam_ids[i] << " and parent " << p << " at " << d.bim[j][1];
            }
        }
    }
    // Guards against an empty check: with no genotyped parent-offspring pairs the loop above would
    // pass without testing anything.
    EXPECT_GT(pairs, 50);

    // Frequency of the first allele among called genotypes: calls of 2, 1 and missing give 3 / 4.
    auto freq = [&](std::size_t j) {
        double s = 0, c = 0;
        for (int g : d.geno[j]) if (g >= 0) s += g, c += 2;
        return s / c;
    };
    // Allele frequencies: a chip-like spread with few rare markers.
    double mean_maf = 0;
    int rare = 0;
    for (std::size_t j = 0; j < m; ++j) {
        const double p = freq(j), maf = std::min(p, 1 - p);
        mean_maf += maf / m;
        rare += maf < 0.01;
    }
    EXPECT_GT(mean_maf, 0.18);
    EXPECT_LT(mean_maf, 0.38);
    EXPECT_LT(rare, static_cast<int>(m / 20));

    // Linkage disequilibrium: neighbours correlate far more than markers on different chromosomes.
    auto r2 = [&](std::size_t a, std::size_t b) {
        std::vector<double> x, y;
        for (std::size_t i = 0; i < n; ++i)
            if (d.geno[a][i] >= 0 && d.geno[b][i] >= 0) x.push_back(d.geno[a][i]), y.push_back(d.geno[b][i]);
        const double r = correlation(x, y);
        // A marker with no variation among the shared samples gives a NaN correlation. It counts
        // as 0 so that one such pair does not turn the whole average into a NaN.
        return std::isfinite(r) ? r * r : 0.0;
    };
    double near = 0, far = 0;
    int n_near = 0, n_far = 0;
    for (std::size_t j = 0; j + 1 < m; ++j) {
        if (d.bim[j][0] == d.bim[j + 1][0]) near += r2(j, j + 1), ++n_near;
        // The partner lies half the marker list away, wrapping round at the end. The chromosome
        // check on the next line still decides whether the pair counts as unlinked.
        const std::size_t other = (j + m / 2) % m;
        if (d.bim[j][0] != d.bim[other][0]) far += r2(j, other), ++n_far;
    }
    near /= n_near;
    far /= n_far;
    EXPECT_GT(near, 0.1);
    EXPECT_GT(near, 5 * far) << "adjacent r2 " << near << ", unlinked r2 " << far;
}

TEST_F(SimulatedPopulation, GenomicRelationshipsAgreeWithThePedigree) {
    const DataSet& d = *data_;
    const std::size_t N = d.ped_ids.size(), n = d.fam_ids.size(), m = d.bim.size();
    // Numerator relationships by the tabular method over the parents-first pedigree.
    std::vector<std::vector<double>> A(N, std::vector<double>(N, 0.0));
    auto pos = [&](const std::string& id) -> long { return id == "0" ? -1 : static_cast<long>(d.ped_pos.at(id)); };
    for (std::size_t i = 0; i < N; ++i) {
        const long s = pos(d.parents.at(d.ped_ids[i]).first), t = pos(d.parents.at(d.ped_ids[i]).second);
        // Rows are filled in pedigree order. Both parents come before animal i, so A[j][s] and
        // A[j][t] are final for every j < i; with a parent listed later the value read would still
        // be 0.
        for (std::size_t j = 0; j < i; ++j) {
            const double v = 0.5 * ((s >= 0 ? A[j][s] : 0.0) + (t >= 0 ? A[j][t] : 0.0));
            A[i][j] = A[j][i] = v;
        }
        // The diagonal is 1 plus the inbreeding coefficient, which is half the relationship
        // between the parents. Non-inbred full sibs with unrelated parents are related by 0.5, so
        // their offspring gets 1.25. With a parent unknown the inbreeding is taken as 0.
        A[i][i] = 1.0 + (s >= 0 && t >= 0 ? 0.5 * A[s][t] : 0.0);
    }
    // VanRaden's G with missing genotypes set to the mean.
    std::vector<double> p(m);
    double denom = 0;
    for (std::size_t j = 0; j < m; ++j) {
        double s = 0, c = 0;
        for (int g : d.geno[j]) if (g >= 0) s += g, c += 2;
        p[j] = s / c;
        // The sum of 2p(1 - p) scales the products of centred genotypes, so that an animal without
        // inbreeding has a diagonal near 1, as in A.
        denom += 2 * p[j] * (1 - p[j]);
    }
    std::vector<std::vector<double>> Z(n, std::vector<double>(m));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < m; ++j) Z[i][j] = d.geno[j][i] < 0 ? 0.0 : d.geno[j][i] - 2 * p[j];
    std::vector<double> g_off, a_off, g_diag;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = 0; k <= i; ++k) {
            double s = 0;
            for (std::size_t j = 0; j < m; ++j) s += Z[i][j] * Z[k][j];
            if (k == i) {
                g_diag.push_back(s / denom);
            } else {
                g_off.push_back(s / denom);
                // A is in pedigree order and Z in .fam order, so both sample numbers are
                // translated through the ID. The two vectors must be filled in step for the
                // correlation to pair the right values.
                a_off.push_back(A[d.ped_pos.at(d.fam_ids[i])][d.ped_pos.at(d.fam_ids[k])]);
            }
        }
    }
    double mean_diag = 0;
    for (double v : g_diag) mean_diag += v / g_diag.size();
    EXPECT_NEAR(mean_diag, 1.0, 0.15);
    EXPECT_GT(correlation(g_off, a_off), 0.6);
}

TEST_F(SimulatedPopulation, PhenotypesAreTheModelAtTheAskedHeritability) {
    const DataSet& d = *data_;
    const auto lines = read_lines(dir_->file("pop.phenotypes.txt"));
    ASSERT_EQ(lines.at(0), "ID\ttrait\therd\tage");
    ASSERT_EQ(lines.size(), 602u);
    const double mean = d.truth_keys.at("mean"), coef = d.truth_keys.at("age_coefficient");
    const double sigma_a2 = d.truth_keys.at("sigma_a2"), sigma_e2 = d.truth_keys.at("sigma_e2");
    EXPECT_NEAR(sigma_a2 / (sigma_a2 + sigma_e2), 0.4, 1e-6);
    EXPECT_EQ(d.herd_effect.size(), 6u);
    std::vector<double> tbv, e, founder_tbv;
    int na = 0;
    for (std::size_t k = 1; k < lines.size(); ++k) {
        const auto f = split_tabs(lines[k]);
        ASSERT_EQ(f.size(), 4u);
        const auto& t = d.truth.at(f[0]);
        // Collected before the NA test, because the truth file gives these values for animals
        // without a phenotype too and the variances below are meant to cover everyone.
        tbv.push_back(t.tbv);
        e.push_back(t.residual);
        if (t.generation == 0) founder_tbv.push_back(t.tbv);
        if (f[1] == "NA") {
            ++na;
            continue;
        }
        const double y = std::stod(f[1]);
        // Rebuilds the phenotype from the truth file: mean, herd effect, age times its
        // coefficient, breeding value and residual. The tolerance leaves room for the rounding of
        // the printed numbers.
        EXPECT_NEAR(y, mean + d.herd_effect.at(f[2]) + coef * std::stod(f[3]) + t.tbv + t.residual, 5e-6) << f[0];
    }
    EXPECT_NEAR(na / 601.0, 0.05, 0.025);
    // Far tighter than sampling would allow: the variance of about 150 free draws scatters by some
    // 12 per cent. The founders' variance therefore has to be scaled to sigma_a2, while the
    // residual variance below may vary by 15 per cent.
    EXPECT_NEAR(variance(founder_tbv), sigma_a2, 1e-4);
    EXPECT_NEAR(variance(e), sigma_e2, 0.15 * sigma_e2);
    EXPECT_NEAR(variance(tbv) / (variance(tbv) + variance(e)), 0.4, 0.08);
}

TEST(Simulate, DamFractionBreedsEachGenerationFromThatShareOfItsFemales) {
    TempDir dir;
    const std::vector<std::string> common = {"--animals", "2000", "--generations", "4", "--markers", "50",
                                             "--chromosomes", "1", "--qtl", "5", "--seed", "5"};
    for (const double fraction : {1.0, 0.25}) {
        const std::string name = fraction == 1.0 ? "all" : "quarter";
        auto args = common;
        args.insert(args.end(), {"--out", dir.file(name)});
        // At 1.0 the option is not passed at all, so the first round also checks that the default
        // lets every female breed.
        if (fraction < 1.0) args.insert(args.end(), {"--dam-fraction", "0.25"});
        const auto r = simulate(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const DataSet d = load(dir.file(name));
        std::map<int, int> females;
        std::map<int, std::set<std::string>> dams;  // by the dam's generation
        for (const auto& [id, t] : d.truth) females[t.generation] += t.sex == 'F';
        for (const auto& [id, parents] : d.parents)
            if (parents.second != "0") dams[d.truth.at(parents.second).generation].insert(parents.second);
        // Stops before the last of the four generations, which has no offspring and so no dams.
        for (int g = 0; g < 3; ++g) {
            const double share = dams[g].size() / static_cast<double>(females[g]);
            // About 475 offspring with a known dam: every female breeding, a share
            // exp(-475/250) = 0.15 of them has none; a quarter of them, each has some.
            if (fraction == 1.0) EXPECT_GT(share, 0.75) << g;
            else EXPECT_NEAR(share, 0.25, 0.01) << g;
        }
    }
}

TEST(Simulate, TrueBreedingValuesAreTheQtlGenotypesTimesTheirEffects) {
    TempDir dir;
    // Placing the QTL on markers makes their genotypes readable from the .bed, so the breeding
    // values can be rebuilt. A missing genotype would enter the sum below as -1, so the run must
    // not have any.
    const auto r = simulate({"--animals", "120", "--markers", "300", "--chromosomes", "2", "--qtl", "25",
                             "--qtl-on-markers", "--seed", "5", "--out", dir.file("q")});
    ASSERT_EQ(r.status, 0) << r.err;
    const DataSet d = load(dir.file("q"));
    std::unordered_map<std::string, std::size_t> marker;
    for (std::size_t j = 0; j < d.bim.size(); ++j) marker[d.bim[j][1]] = j;
    std::vector<std::pair<std::size_t, double>> qtl;
    const auto lines = read_lines(dir.file("q.qtl.txt"));
    for (std::size_t k = 1; k < lines.size(); ++k) {
        const auto f = split_tabs(lines[k]);
        qtl.emplace_back(marker.at(f.at(3)), std::stod(f.at(4)));
    }
    ASSERT_EQ(qtl.size(), 25u);
    // TBV = sum of effect x copies of the first allele, plus one constant for everyone.
    std::vector<double> offset;
    for (std::size_t i = 0; i < d.fam_ids.size(); ++i) {
        double g = 0;
        for (const auto& [j, effect] : qtl) g += effect * d.geno[j][i];
        offset.push_back(d.truth.at(d.fam_ids[i]).tbv - g);
    }
    const auto [lo, hi] = std::minmax_element(offset.begin(), offset.end());
    // The constant shared by all animals is not known here, so the test looks at the spread of the
    // differences, not at their size. A wrong effect or allele would make them differ between
    // animals.
    EXPECT_LT(*hi - *lo, 1e-4);
}

TEST(Simulate, BadCommandLinesStopWithAMessage) {
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        // Text that must occur somewhere in the error output; the rest of the message may change
        // freely.
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"--bogus"}, "unknown option --bogus"},
        {{"--animals"}, "--animals needs a value"},
        {{"--animals", "1"}, "--animals needs a whole number"},
        {{"--animals", "12x"}, "--animals needs a whole number"},
        {{"--animals", "10", "--generations", "6"}, "at least twice --generations"},
        {{"--h2", "1"}, "--h2 needs a number in (0, 1)"},
        {{"--h2", "nan"}, "--h2 needs a number"},
        {{"--missing-rate", "inf"}, "--missing-rate needs a number"},
        {{"--genotyped", "0"}, "--genotyped needs a number in (0, 1]"},
        {{"--animals", "10", "--generations", "1", "--genotyped", "0.01"}, "leaves no animal genotyped"},
        {{"--markers", "3", "--chromosomes", "5"}, "--chromosomes cannot exceed --markers"},
        {{"--seed", "-1"}, "--seed needs a whole number"},
        {{"--out", dir.file("no/such/folder/x")}, "cannot open " + dir.file("no/such/folder/x") + ".fam for writing"},
    };
    for (const auto& c : cases) {
        const auto r = simulate(c.args);
        EXPECT_EQ(r.status, 1) << c.args[0];
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // A run that fails after it started writing removes the files it wrote.
    const std::string prefix = dir.file("blocked");
    // A directory in the place of the .bed makes opening that file fail, even for a user who may
    // write anywhere. The checks below then expect the .fam and .bim to be gone, but the
    // directory, which the run did not create, to be left alone.
    quennix::testutil::fs::create_directory(prefix + ".bed");
    const auto r = simulate({"--animals", "20", "--markers", "50", "--out", prefix});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot open " + prefix + ".bed for writing"), std::string::npos) << r.err;
    EXPECT_FALSE(quennix::testutil::fs::exists(prefix + ".fam"));
    EXPECT_FALSE(quennix::testutil::fs::exists(prefix + ".bim"));
    EXPECT_TRUE(quennix::testutil::fs::is_directory(prefix + ".bed"));

    const auto help = simulate({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--missing-rate"), std::string::npos);
}

}  // namespace

// A second trait leaves every file of the first as it was, and its true
// breeding values and residuals carry the asked correlations (checked on the
// phenotypes within herds: with h2 0.5 for both and rg = -re, the phenotypic
// correlation is near 0.5 rg + 0.5 re = 0).
TEST(Simulate, ASecondTraitKeepsTheFirstAndFollowsItsCorrelations) {
    TempDir dir;
    // A single herd keeps differences between herds out of the correlation taken over all animals.
    const std::vector<std::string> common = {"--animals", "3000", "--markers", "300", "--chromosomes", "2",
                                             "--qtl", "300", "--h2", "0.5", "--herds", "1", "--seed", "5"};
    auto args = common;
    args.insert(args.end(), {"--out", dir.file("one")});
    ASSERT_EQ(simulate(args).status, 0);
    const auto two = [&](const std::string& name, const std::string& rg, const std::string& re) {
        auto a = common;
        a.insert(a.end(), {"--trait2-h2", "0.5", "--rg", rg, "--re", re, "--out", dir.file(name)});
        const auto r = simulate(a);
        // EXPECT_EQ and not ASSERT_EQ, because the fatal form returns without a value and would
        // not compile in a lambda that returns a double.
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<double> t1, t2;
        std::istringstream lines(read_file(dir.file(name + ".two_traits.txt")));
        std::string line;
        std::getline(lines, line);
        EXPECT_EQ(line, "ID\ttrait\ttrait2\therd\tage");
        while (std::getline(lines, line)) {
            const auto f = split_tabs(line);
            t1.push_back(std::stod(f.at(1)));
            t2.push_back(std::stod(f.at(2)));
        }
        return correlation(t1, t2);
    };
    // Before the dilution by age, the expected correlations are 0.5 * 0.8 - 0.5 * 0.8 = 0 and 0.5
    // * 0.8 + 0.5 * 0.8 = 0.8, which is why the bounds below are 0.15 and 0.6.
    const double opposed = two("two", "0.8", "-0.8"), aligned = two("same", "0.8", "0.8");
    for (const auto& s : kSuffixes) EXPECT_EQ(read_file(dir.file("one" + s)), read_file(dir.file("two" + s))) << s;
    // Trait 1's age effect, which trait 2 lacks, only dilutes the correlations.
    EXPECT_LT(std::fabs(opposed), 0.15);
    EXPECT_GT(aligned, 0.6);
}

namespace {

// Runs the simulator with `common` options as "plain" and with `extra` added
// as `name`: the files both write must have the same bytes.
void expect_extra_files_leave_the_others(const TempDir& dir, const std::vector<std::string>& common,
                                         const std::vector<std::string>& extra, const std::string& name) {
    auto run = [&](const std::string& out, std::vector<std::string> more) {
        // The common options go in front and --out at the end, so both runs share the same start
        // of the command line and differ in the extra options and the prefix.
        more.insert(more.begin(), common.begin(), common.end());
        more.insert(more.end(), {"--out", dir.file(out)});
        const auto r = simulate(more);
        ASSERT_EQ(r.status, 0) << r.err;
    };
    run("plain", {});
    run(name, extra);
    for (const auto& s : kSuffixes) EXPECT_EQ(read_file(dir.file("plain" + s)), read_file(dir.file(name + s))) << s;
}

// Repeated and maternal records: the other files stay as they were, records
// per animal stay in range and share the animal's truth, dams are the pedigree's.
TEST(Simulate, RepeatedAndMaternalRecordsLeaveTheOtherFilesAsTheyWere) {
    TempDir dir;
    expect_extra_files_leave_the_others(dir, {"--animals", "120", "--markers", "300", "--chromosomes", "2", "--seed", "5"},
                                        {"--records-per-animal", "3", "--sigma-c2", "0.4"}, "more");

    std::map<std::string, int> records;
    const std::vector<std::string> repeated = read_lines(dir.file("more.repeated.txt"));
    EXPECT_EQ(repeated.at(0), "ID\ttrait\therd\tage\tparity");
    for (std::size_t i = 1; i < repeated.size(); ++i) {
        const std::vector<std::string> f = split_ws(repeated[i]);
        // The counter is raised first and then compared, so an animal's lines must read 1, 2, 3 in
        // file order; a gap, a repeat or a swapped pair fails.
        EXPECT_EQ(std::stoi(f.at(4)), ++records[f.at(0)]) << repeated[i];  // parities count up per animal
    }
    EXPECT_EQ(records.size(), 120u);
    for (const auto& [id, n] : records) EXPECT_TRUE(n >= 1 && n <= 3) << id;

    std::map<std::string, std::string> dam_of;
    const std::vector<std::string> pedigree = read_lines(dir.file("more.pedigree.txt"));
    for (std::size_t i = 1; i < pedigree.size(); ++i) {
        const std::vector<std::string> f = split_ws(pedigree[i]);
        dam_of[f.at(0)] = f.at(2);
    }
    const std::vector<std::string> maternal = read_lines(dir.file("more.maternal.txt"));
    EXPECT_EQ(maternal.at(0), "ID\ttrait\therd\tage\tdam");
    // One header and 120 animals: those whose dam is unknown keep their line, and the check below
    // then expects the same "0" as in the pedigree.
    ASSERT_EQ(maternal.size(), 121u);
    for (std::size_t i = 1; i < maternal.size(); ++i) {
        const std::vector<std::string> f = split_ws(maternal[i]);
        EXPECT_EQ(f.at(4), dam_of.at(f.at(0))) << maternal[i];
    }
    EXPECT_NE(read_file(dir.file("more.maternal_truth.txt")).find("# sigma_c2\t0.4\n"), std::string::npos);
}

}  // namespace

namespace {

// Test-day records: the other files stay as they were; the cows are the last
// animals with min..max test days at DIM 5..305; the genetic coefficients of
// the truth file have the covariance the file names.
TEST(Simulate, TestDayRecordsFollowTheirCurvesAndLeaveTheOtherFiles) {
    TempDir dir;
    expect_extra_files_leave_the_others(dir, {"--animals", "3000", "--markers", "300", "--chromosomes", "2", "--seed", "9"},
                                        {"--test-day-cows", "150", "--test-day-min-records", "4",
                                         "--test-day-max-records", "6"},
                                        "td");

    std::vector<std::string> animal_ids;
    const std::vector<std::string> pedigree = read_lines(dir.file("td.pedigree.txt"));
    for (std::size_t i = 1; i < pedigree.size(); ++i) animal_ids.push_back(split_ws(pedigree[i]).at(0));
    // Takes the last 150 IDs in pedigree file order. The set serves for lookup only, since its own
    // order is alphabetical.
    const std::set<std::string> cows(animal_ids.end() - 150, animal_ids.end());

    std::map<std::string, int> records;
    const std::vector<std::string> td = read_lines(dir.file("td.testday.txt"));
    EXPECT_EQ(td.at(0), "ID\tyield\tDIM\tHTD");
    for (std::size_t i = 1; i < td.size(); ++i) {
        const std::vector<std::string> f = split_ws(td[i]);
        ++records[f.at(0)];
        const int dim = std::stoi(f.at(2));
        EXPECT_TRUE(dim >= 5 && dim <= 305) << td[i];
        EXPECT_EQ(f.at(3).rfind("H", 0), 0u) << td[i];
    }
    EXPECT_EQ(records.size(), 150u);
    for (const auto& [id, n] : records) {
        EXPECT_TRUE(cows.count(id)) << id;
        EXPECT_TRUE(n >= 4 && n <= 6) << id;
    }

    // Sample covariance of the genetic coefficients of all animals (no
    // inbreeding correction: within a few per cent of Ka at 3000 animals).
    const std::vector<std::string> truth = read_lines(dir.file("td.testday_truth.txt"));
    double Ka[3][3] = {}, S[3][3] = {}, mean[3] = {};
    int row = 0, n = 0;
    std::vector<std::array<double, 3>> a;
    for (const std::string& line : truth) {
        const std::vector<std::string> f = split_ws(line);
        // Lines are told apart by their number of fields: a "#", the name Ka and three numbers
        // make five. The matrix rows are taken in the order in which they appear.
        if (f.size() == 5 && f[1] == "Ka") {
            for (int j = 0; j < 3; ++j) Ka[row][j] = std::stod(f[2 + j]);
            ++row;
        } else if (f.size() == 7 && f[0] != "ID") {
            a.push_back({std::stod(f[1]), std::stod(f[2]), std::stod(f[3])});
            for (int j = 0; j < 3; ++j) mean[j] += a.back()[j];
            ++n;
        }
    }
    // Both counts are fatal, because a change in the layout of the truth file would otherwise
    // leave Ka at zero or the sample incomplete, and the comparison below would mean nothing.
    ASSERT_EQ(row, 3);
    ASSERT_EQ(n, 3000);
    for (double& m : mean) m /= n;
    for (const auto& v : a)
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) S[i][j] += (v[i] - mean[i]) * (v[j] - mean[j]) / (n - 1);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_NEAR(S[i][j], Ka[i][j], 0.12 * std::sqrt(Ka[i][i] * Ka[j][j])) << i << ", " << j;
}

}  // namespace
