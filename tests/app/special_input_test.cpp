// An input that is a FIFO (or another special file) is refused by name before it
// is opened: opening a FIFO without a writer would wait for ever. Each case runs
// the program under a time limit, so a reader that opens it fails here instead
// of hanging the suite.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "genotype/plink_fixture.h"
#include "test_util.h"

namespace quennix {

namespace {

TEST(SpecialInput, FifoInputsAreRefusedByName) {
    testutil::TempDir dir;
    testutil::write_plink_set(dir.file("geno"), testutil::random_genotypes(6, 5, 0.0, 3));
    testutil::write_file(dir.file("ped.txt"), "id sire dam\na 0 0\nb 0 0\nc a b\n");
    for (const char* ext : {".bed", ".bim", ".fam"}) {
        const std::string prefix = dir.file(std::string("fifo") + ext);
        for (const char* e : {".bed", ".bim", ".fam"})
            testutil::fs::copy_file(dir.file(std::string("geno") + e), prefix + e);
        testutil::fs::remove(prefix + ext);
        ASSERT_EQ(::mkfifo((prefix + ext).c_str(), 0600), 0);
    }
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);

    struct Case {
        std::vector<std::string> args;
        std::string fifo;  // the path the message names
    };
    const std::vector<Case> cases = {
        {{"--kinship", "--pedigree", "fifo", "--out", "A"}, "fifo"},
        {{"--kinship", "--pedigree", "fifo", "--Ainv", "--out", "Ai"}, "fifo"},
        {{"--kinship", "--pedigree", "fifo", "--bedfile", "geno", "--Hinv", "--out", "Hi"}, "fifo"},
        {{"--kinship", "--bedfile", "fifo.bed", "--out", "G"}, "fifo.bed.bed"},
        {{"--kinship", "--bedfile", "fifo.bim", "--out", "G"}, "fifo.bim.bim"},
        {{"--QC", "--bedfile", "fifo.fam", "--out", "Q"}, "fifo.fam.fam"},
        {{"--QC", "--bedfile", "geno", "--keep", "fifo", "--out", "Q"}, "fifo"},
        {{"--reml", "--var-method", "1", "--phefile", "fifo", "--phe-pos", "2", "--kin-file", "ped.txt", "--out", "R"},
         "fifo"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"20", QUENNIX_BIN};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const testutil::RunResult r = testutil::run_program("/usr/bin/timeout", args, dir.path().string());
        EXPECT_EQ(r.status, 1) << c.args[2] << " " << c.fifo << "\n" << r.err;
        EXPECT_NE(r.err.find(c.fifo + " is not a regular file"), std::string::npos) << c.fifo << "\n" << r.err;
    }
}

}  // namespace

}  // namespace quennix
