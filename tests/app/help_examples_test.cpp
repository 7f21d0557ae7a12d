// End to end: every example command line the help prints runs as shown, on the
// demo population, in one folder whose files carry the examples' own names.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace quennix {

namespace {

using Args = std::vector<std::string>;

const std::string DEMO = std::string(QUENNIX_TEST_DATA) + "/../../examples/demo";
const std::string NOT_IN_BUILD = "is not available in this build.";
// Option pairs of the modes this build does not contain yet: their examples
// end with the "not available" error instead.
const std::vector<std::pair<const char*, const char*>> MODES_NOT_BUILT = {};

bool names_a_mode_not_built(const std::vector<std::string>& args) {
    const auto has = [&](const char* option) { return std::find(args.begin(), args.end(), option) != args.end(); };
    for (const auto& [first, second] : MODES_NOT_BUILT)
        if (has(first) && has(second)) return true;
    return false;
}

// The command lines of the help text: an indented line that starts with the
// program's name and an option, joined with its continuation lines (a trailing
// backslash); usage lines with placeholders are no examples.
std::vector<Args> help_examples(const std::string& help) {
    std::vector<Args> examples;
    std::istringstream lines(help);
    std::string line, command;
    bool continued = false;
    while (std::getline(lines, line)) {
        if (!continued) {
            const std::size_t start = line.find_first_not_of(' ');
            if (start == 0 || start == std::string::npos || line.compare(start, 10, "Quennix --") != 0) continue;
            if (line.find('<') != std::string::npos || line.find("[options]") != std::string::npos) continue;
            command.clear();
        }
        continued = !line.empty() && line.back() == '\\';
        command += ' ' + (continued ? line.substr(0, line.size() - 1) : line);
        if (continued) continue;
        std::istringstream words(command);
        Args args;
        for (std::string word; words >> word;) args.push_back(word);
        examples.emplace_back(args.begin() + 1, args.end());  // without the program name
    }
    return examples;
}

// The inputs under the names the examples use: the demo genotypes as
// data_prefix and data, its pedigree, a phenotype table with two factors and a
// covariate in columns 3 to 5, a --keep list, and two kernels G1 and G2.
void write_example_inputs(const testutil::TempDir& dir) {
    for (const char* prefix : {"data_prefix", "data"})
        for (const char* ext : {".bed", ".bim", ".fam"})
            testutil::fs::copy_file(DEMO + ext, dir.file(std::string(prefix) + ext));
    testutil::fs::copy_file(DEMO + ".pedigree.txt", dir.file("ped.txt"));

    // demo columns: ID trait herd age; the second factor alternates between two
    // levels. The herd is written as its number, so the two-trait examples
    // (traits in columns 2 and 3) find a number there.
    std::ostringstream pheno;
    // Columns 6 to 8 (a second factor and two covariates) serve the sparse
    // two-trait example's trait-specific covariates.
    pheno << "ID\ttrait\therd\tgroup\tage\tpen\tweight\tlength\n";
    const std::vector<std::string> rows = testutil::read_lines(DEMO + ".phenotypes.txt");
    for (std::size_t i = 1; i < rows.size(); ++i) {
        std::istringstream fields(rows[i]);
        std::string id, trait, herd, age;
        fields >> id >> trait >> herd >> age;
        pheno << id << '\t' << trait << '\t' << herd.substr(1) << '\t' << (i % 2 ? "S1" : "S2") << '\t' << age << '\t'
              << "P" << i % 3 << '\t' << 30 + static_cast<double>(i % 7) << '\t' << 50 + static_cast<double>(i % 5)
              << '\n';
    }
    testutil::write_file(dir.file("pheno.txt"), pheno.str());

    std::ostringstream keep;
    const std::vector<std::string> fam = testutil::read_lines(DEMO + ".fam");
    for (std::size_t i = 0; i < fam.size(); i += 2) {
        std::istringstream fields(fam[i]);
        std::string fid, iid;
        fields >> fid >> iid;
        keep << fid << ' ' << iid << '\n';
    }
    testutil::write_file(dir.file("samples.txt"), keep.str());

    const auto kernels = testutil::run_quennix({"--kinship", "--bedfile", "data_prefix", "--dom", "--out", "K"},
                                               dir.path().string());
    ASSERT_EQ(kernels.status, 0) << kernels.err;
    for (const char* ext : {".bin", ".id"}) {
        testutil::fs::copy_file(dir.file(std::string("K.A") + ext), dir.file(std::string("G1") + ext));
        testutil::fs::copy_file(dir.file(std::string("K.D") + ext), dir.file(std::string("G2") + ext));
    }
}

TEST(HelpExamples, EveryExampleRuns) {
    testutil::TempDir dir;
    const auto help = testutil::run_quennix({"--help"}, dir.path().string());
    ASSERT_EQ(help.status, 0);
    const std::vector<Args> examples = help_examples(help.out);
    // nine quick examples and the sections' own
    ASSERT_GE(examples.size(), 20u);

    write_example_inputs(dir);
    ASSERT_FALSE(HasFailure());
    // In the order printed: the matrices of the first examples are the inputs of later ones.
    for (const Args& args : examples) {
        std::string shown = "Quennix";
        for (const auto& a : args) shown += ' ' + a;
        SCOPED_TRACE(shown);
        const auto r = testutil::run_quennix(args, dir.path().string());
        if (names_a_mode_not_built(args)) {
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find(NOT_IN_BUILD), std::string::npos) << r.err;
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.err;
    }
}

}  // namespace

}  // namespace quennix
