// End to end: quennix --kinship --pedigree, the dense A route and the sparse
// A-inverse route; files, lines, statuses, and outputs that must not be written.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "genotype/kinship_test_files.h"
#include "genotype/plink_fixture.h"
#include "pedigree/pedigree_reference.h"
#include "test_util.h"

namespace quennix {

namespace {

using testutil::fs::exists;

// Runs quennix on small hand-written pedigrees and checks the dense relationship matrix, the
// sparse inverse and the handling of bad input. The expected matrices come from a parent map that
// repeats the family in code, evaluated in the ID order read from the program's output. The
// pedigree text and that map therefore have to be changed together. The failure tests run damaged,
// missing or clashing files and expect status 1, a message in the log and no result.
const char* PEDIGREE_TOTAL_TIME = "⏱️  Total run time: ";

// Offspring before parents, a header line, unknown parents written as NA and 0,
// a full-sib mating and a parent-offspring mating. (The dense routes' reader
// refuses selfing as a parent used in both roles; the sparse route's test adds it.)
const char* PEDIGREE = "animal sire dam\n"
                       "E C D\n"
                       "C A B\n"
                       "D A B\n"
                       "F A D\n"
                       "G E NA\n"
                       "H 0 F\n"
                       "I G H\n";

std::map<std::string, pedref::Parents> parents() {
    return {{"A", {}},
                               {"B", {}},
                               {"C", {"A", "B"}},
                               {"D", {"A", "B"}},
                               {"E", {"C", "D"}},
                               {"F", {"A", "D"}},
                               {"G", {"E", ""}},
                               {"H", {"", "F"}},
                               {"I", {"G", "H"}},
                               {"J", {"I", "I"}}};
}

pedref::RecursiveA reference() { return pedref::RecursiveA(parents()); }

// Takes the ID list by reference like read_inverse_pair, so both readers are called the same way
// in these tests.
Eigen::MatrixXd read_bin_pair(const std::string& base, std::vector<std::string>& ids) {
    return kintest::read_bin_pair(base, &ids);
}

using kintest::read_inverse_pair;

class KinshipPedigreeTest : public ::testing::Test {
protected:
    void SetUp() override { testutil::write_file(file("ped.txt"), PEDIGREE); }
    testutil::RunResult run(const std::vector<std::string>& args) {
        return testutil::run_quennix(args, dir_.path().string());
    }
    std::string file(const std::string& name) const { return dir_.file(name); }
    std::string log(const std::string& prefix) const { return testutil::read_file(dir_.file(prefix + ".log")); }

    testutil::TempDir dir_;
};

TEST_F(KinshipPedigreeTest, ARouteWritesTheRelationshipMatrixOfThePedigree) {
    const auto r = run({"--kinship", "--pedigree", "ped.txt", "--out", "A"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> ids;
    const Eigen::MatrixXd A = read_bin_pair(file("A"), ids);
    // Seven rows give nine individuals: A and B occur only as parents and still need rows of their
    // own. The file starts with E, so the expected order also shows that parents were moved ahead
    // of their offspring.
    EXPECT_EQ(ids, (std::vector<std::string>{"A", "B", "C", "D", "E", "F", "G", "H", "I"}));
    pedref::RecursiveA ref = reference();
    // An absolute limit is enough, as no entry of a relationship matrix exceeds 2.
    EXPECT_LE((A - ref.matrix(ids)).cwiseAbs().maxCoeff(), 1e-5);
    EXPECT_GT(ref.inbreeding("I"), 0.0);
    EXPECT_FALSE(exists(file("A.txt")));
    EXPECT_NE(r.err.find("\n👏 Kinship saved: A.bin &A.id\n   (Add --also-text flag to generate .txt too)\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("Check parents crossover: Pass!\nPedigree includes 9 individuals.\n"), std::string::npos);
    EXPECT_NE(r.out.find(PEDIGREE_TOTAL_TIME), std::string::npos);
    const std::string text = log("A");
    const auto sorting = text.find("👉 Sorting pedigree.\n");
    const auto calculating = text.find("👉 Calculating pedigree relationship matrix.\n");
    const auto finished = text.find("\n😊 All finished!\n");
    // The three positions must be known to exist before they are compared: npos is the largest
    // value, so a missing final line would pass as coming last.
    ASSERT_NE(sorting, std::string::npos) << text;
    ASSERT_NE(calculating, std::string::npos) << text;
    ASSERT_NE(finished, std::string::npos) << text;
    EXPECT_LT(sorting, calculating);
    EXPECT_LT(calculating, finished);
    // Standard-output-only lines of the reader stay out of the log.
    EXPECT_EQ(text.find("Check parents crossover"), std::string::npos);
}

TEST_F(KinshipPedigreeTest, ARouteWriterOptions) {
    auto r = run({"--kinship", "--pedigree", "ped.txt", "--also-text", "--out", "T"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(exists(file("T.txt")));
    // --kin-bin wins over --also-text: no text file is written, and the note goes to the log
    // instead of standard error.
    r = run({"--kinship", "--pedigree", "ped.txt", "--kin-bin", "--also-text", "--out", "K"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(exists(file("K.bin")));
    EXPECT_FALSE(exists(file("K.txt")));
    EXPECT_NE(log("K").find("👏 Kinship matrix written to binary files.\n"), std::string::npos);
    EXPECT_EQ(r.err.find("Kinship saved"), std::string::npos);
}

TEST_F(KinshipPedigreeTest, AinvRouteWritesTheInverseOfA) {
    // The sparse route's own rules: comments, a header word, more missing codes,
    // and selfing of an inbred individual. The inverse follows Henderson's rules
    // without inbreeding, so it is not the inverse of this inbred pedigree's A.
    testutil::write_file(file("sparse.txt"),
                         "# a comment\nID Sire Dam\nE C D\nC A B\nD A B\nF A D\nG E missing\n"
                         "H . F\nI G H\nJ I I\n");
    const auto r = run({"--kinship", "--pedigree", "sparse.txt", "--Ainv", "--out", "X"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> ids;
    const Eigen::MatrixXd ainv = read_inverse_pair(file("X"), ids);
    EXPECT_EQ(ids, (std::vector<std::string>{"A", "B", "C", "D", "E", "F", "G", "H", "I", "J"}));
    const Eigen::MatrixXd expected = pedref::henderson_inverse(parents(), ids);
    // Scaled by the largest entry, since entries of an inverse are not bounded the way those of A
    // are.
    EXPECT_LE((ainv - expected).cwiseAbs().maxCoeff(), 1e-5 * expected.cwiseAbs().maxCoeff());
    EXPECT_GT((ainv - reference().matrix(ids).inverse()).cwiseAbs().maxCoeff(), 1e-3);
    // The text stops before the number of nonzero entries, which is left open.
    EXPECT_NE(r.out.find("Finish A sparse inverse matrix construction : 10x10, nnz="), std::string::npos);
    EXPECT_NE(r.out.find("✓ Saved: X.inv.bin + X.inv.id\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(PEDIGREE_TOTAL_TIME), std::string::npos);
    const std::string text = log("X");
    const auto head = text.find("========== Build Ainv from pedigree ==========\n");
    const auto finished = text.find("😊 All finished!\n");
    ASSERT_NE(head, std::string::npos) << text;
    ASSERT_NE(finished, std::string::npos) << text;
    EXPECT_LT(head, finished);
    EXPECT_FALSE(exists(file("X.bin")));
}

TEST_F(KinshipPedigreeTest, AinvTakesPrecedenceOverHinvAndBedfile) {
    // No genotype set called "nothing" exists, so status 0 also shows that --Ainv runs without
    // needing it.
    const auto r = run({"--kinship", "--pedigree", "ped.txt", "--bedfile", "nothing", "--Ainv", "--Hinv", "--out", "Y"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> ids;
    const Eigen::MatrixXd ainv = read_inverse_pair(file("Y"), ids);
    // The header line of ped.txt ("animal sire dam") is a header word here too.
    EXPECT_EQ(ids.size(), 9u);
    EXPECT_LE((ainv - pedref::henderson_inverse(parents(), ids)).cwiseAbs().maxCoeff(), 1e-4);
}

TEST_F(KinshipPedigreeTest, FailuresEndWithStatusOneAndTheMessageInTheLog) {
    testutil::write_file(file("dup.txt"), "id s d\nA 0 0\nA 0 0\n");
    // P is the sire of C and the dam of D, and Q the reverse, which the dense reader refuses as a
    // crossover.
    testutil::write_file(file("cross.txt"), "id s d\nC P Q\nD Q P\n");
    testutil::write_file(file("empty.txt"), "# nothing\n");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The first three cases use the dense route and the last two the sparse one, which has its own
    // message texts. They are compared byte for byte, so this source must stay in UTF-8. As the
    // loop reads the prefix from the last argument, --out has to come last.
    const std::vector<Case> cases = {
        {{"--kinship", "--pedigree", "absent.txt", "--out", "M1"}, "Could not open pedigree file: absent.txt"},
        {{"--kinship", "--pedigree", "dup.txt", "--out", "M2"}, "Program terminated due to duplicate offspring ID."},
        {{"--kinship", "--pedigree", "cross.txt", "--out", "M3"}, "Program terminated due to parents crossover."},
        {{"--kinship", "--pedigree", "absent.txt", "--Ainv", "--out", "M4"}, "无法打开系谱文件: absent.txt"},
        {{"--kinship", "--pedigree", "empty.txt", "--Ainv", "--out", "M5"}, "系谱文件无有效数据: empty.txt"},
    };
    for (const Case& c : cases) {
        const auto r = run(c.args);
        const std::string out = c.args.back();
        EXPECT_EQ(r.status, 1) << out;
        // The added newline demands that the message ends its line, so extra text after it fails
        // the test.
        EXPECT_NE(log(out).find("❎ Error: " + c.message + "\n"), std::string::npos) << out << ": " << log(out);
        EXPECT_NE(r.err.find("❎ Error: " + c.message + "\n"), std::string::npos) << out << ": " << r.err;
        EXPECT_EQ(r.out.find(PEDIGREE_TOTAL_TIME), std::string::npos) << out;
        EXPECT_FALSE(exists(file(out + ".bin")) || exists(file(out + ".inv.bin"))) << out;
    }
}

TEST_F(KinshipPedigreeTest, OutputsNeverReplaceThePedigreeAndUnwritableOnesAreNamed) {
    struct Case {
        std::string pedigree;
        std::vector<std::string> extra;
        std::string out;
        std::string output;
    };
    // Each pedigree bears the exact name of a file the run would write. The options matter: R.txt
    // clashes only because --also-text asks for a text file, and the .inv names only under --Ainv.
    const std::vector<Case> cases = {
        {"P.id", {}, "P", "P.id"},
        {"Q.bin", {"--kin-bin"}, "Q", "Q.bin"},
        {"R.txt", {"--also-text"}, "R", "R.txt"},
        {"S.inv.id", {"--Ainv"}, "S", "S.inv.id"},
        {"U.inv.bin", {"--Ainv"}, "U", "U.inv.bin"},
    };
    for (const Case& c : cases) {
        testutil::write_file(file(c.pedigree), PEDIGREE);
        std::vector<std::string> args = {"--kinship", "--pedigree", c.pedigree, "--out", c.out};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const auto r = run(args);
        EXPECT_EQ(r.status, 1) << c.pedigree;
        // The whole content is compared, so truncating the pedigree before the refusal would be
        // caught as well.
        EXPECT_EQ(testutil::read_file(file(c.pedigree)), PEDIGREE) << c.pedigree;
        EXPECT_NE(log(c.out).find("Output file " + c.output + " would overwrite the input file " + c.pedigree + "\n"),
                  std::string::npos)
            << log(c.out);
    }

    // A folder where the entry file should go: the error names the path, nothing
    // is "saved", and the ID file is not left on its own.
    testutil::fs::create_directory(file("V.inv.bin"));
    // The file inside keeps the folder from being removed as an empty one, so the path stays
    // blocked.
    testutil::write_file(file("V.inv.bin/keep"), "x");
    const auto r = run({"--kinship", "--pedigree", "ped.txt", "--Ainv", "--out", "V"});
    EXPECT_EQ(r.status, 1);
    // Only the path at the end of a log line is required; the wording before it is free.
    EXPECT_NE(log("V").find("V.inv.bin\n"), std::string::npos) << log("V");
    EXPECT_EQ(r.out.find("✓ Saved"), std::string::npos);
    EXPECT_EQ(log("V").find("All finished"), std::string::npos);
    EXPECT_FALSE(exists(file("V.inv.id")));
}

// Damaged pedigrees stop every pedigree route with status 1, the file and line
// (or the individual) named on the console and in the run log, and no output.
TEST_F(KinshipPedigreeTest, MalformedPedigreesStopEveryRoute) {
    // The --Hinv route also takes genotypes. A readable set makes sure that the error seen there
    // comes from the pedigree and not from a missing file.
    testutil::write_plink_set(file("geno"), testutil::random_genotypes(4, 50, 0.0, 5));
    std::string random_bytes(4096, '\0');
    // The start value must not be zero, because xorshift maps zero to zero and every byte would be
    // the same.
    std::uint64_t state = 88172645463325252ull;  // xorshift64: the same bytes on every run
    for (char& c : random_bytes) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        c = static_cast<char>(state >> 56);
    }
    struct Case {
        const char* name;
        std::string content;
        std::string message;  // "@" stands for the file's name; "" checks the start only
    };
    const std::string head = "ID S D\nP1 0 0\nP2 0 0\n";
    // The NUL case passes the length 9 explicitly, because a string built from the bare literal
    // would end at the NUL and lose "P2". In the loop of three, A has sire C, C has sire B and B
    // has sire A. The message must name A, although B and C lie on the same loop.
    const std::vector<Case> cases = {
        {"row without its dam", head + "X P1\nY X P2\n",
         "Pedigree file @, line 4 has fewer than three fields (individual, sire, dam)."},
        {"row with one field", head + "X\n", "Pedigree file @, line 4 has fewer than three fields (individual, sire, dam)."},
        {"NUL byte", head + std::string("X P1 \0P2\n", 9) + "Y X P2\n",
         "Pedigree file @, line 4 holds a NUL byte; it is not a text pedigree."},
        {"random bytes", random_bytes, ""},
        {"loop of three", head + "A C P1\nB A P2\nC B P2\n", "Pedigree loop: individual A is its own ancestor."},
        {"own parent", head + "A A 0\n", "Pedigree loop: individual A is its own ancestor."},
        {"own grandparent by the dam", head + "A 0 B\nB A P2\n", "Pedigree loop: individual A is its own ancestor."},
    };
    // The empty list is the dense A route, which needs no further option.
    const std::vector<std::vector<std::string>> routes = {
        {}, {"--Ainv"}, {"--Hinv", "--bedfile", "geno"}};
    int k = 0;
    for (const Case& c : cases) {
        // The counter advances once per route, so pedigree names go up in steps of three (bad0,
        // bad3, bad6) while the outputs run from M0 to M20 without reuse.
        const std::string ped = "bad" + std::to_string(k) + ".txt";
        testutil::write_file(file(ped), c.content);
        for (const auto& route : routes) {
            const std::string out = "M" + std::to_string(k++);
            std::vector<std::string> args = {"--kinship", "--pedigree", ped, "--out", out};
            args.insert(args.end(), route.begin(), route.end());
            const auto r = run(args);
            SCOPED_TRACE(std::string(c.name) + " " + (route.empty() ? "A" : route[0]));
            EXPECT_EQ(r.status, 1);
            // For the random bytes the line number and the reason are left open; with this
            // numbering the expected start is "Pedigree file bad9.txt, line ".
            std::string message = c.message.empty() ? "Pedigree file " + ped + ", line " : c.message;
            if (const auto at = message.find('@'); at != std::string::npos) message.replace(at, 1, ped);
            EXPECT_NE(log(out).find(message), std::string::npos) << log(out);
            // The streams are joined because the test accepts the message on either one.
            EXPECT_NE((r.out + r.err).find(message), std::string::npos) << r.err;
            EXPECT_EQ(r.out.find(PEDIGREE_TOTAL_TIME), std::string::npos);
            for (const char* suffix : {".bin", ".id", ".inv.bin", ".inv.id"}) EXPECT_FALSE(exists(file(out + suffix)));
        }
    }
}

}  // namespace

}  // namespace quennix
