// Inconsistent relationship files and the messages of input errors, end to end:
// the run stops with status 1 and a message naming the file (and the ID or line)
// at fault, never a solver failure or a status 2.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "test_util.h"

namespace quennix {
namespace {

using testutil::run_quennix;

// A small herd: a pedigree of 40 animals (10 founders), records on all of them,
// and its A-inverse written by the program's pedigree route.
struct SmallHerd {
    testutil::TempDir dir;
    // These initialisers call dir.file, and members are initialised in declaration order, so dir
    // has to stay declared first.
    std::string ped = dir.file("ped.txt"), phe = dir.file("phe.txt"), ainv = dir.file("ainv");
    SmallHerd() {
        std::string ped_text = "animal\tsire\tdam\n", phe_text = "ID\ttrait\tweight\n";
        for (int k = 0; k < 40; ++k) {
            const std::string id = "a" + std::to_string(k);
            const bool founder = k < 10;
            // Animal k has sire k - 10 and dam k - 9, for example a2 and a3 for a12. Both numbers
            // are smaller than k, so parents always come first and no animal is its own ancestor.
            ped_text += id + "\t" + (founder ? "0" : "a" + std::to_string(k - 10)) + "\t" +
                        (founder ? "0" : "a" + std::to_string(k - 9)) + "\n";
            // The values come from remainders instead of a random generator, so they are the same
            // in every run. For k = 2 the trait is 10 + 8 * 0.5 + 2 = 16 and the weight 2 + 5 *
            // 0.25 = 3.25.
            phe_text += id + "\t" + std::to_string(10.0 + (k * 37 % 11) * 0.5 + (k % 3)) + "\t" +
                        std::to_string(2.0 + (k * 13 % 7) * 0.25) + "\n";
        }
        testutil::write_file(ped, ped_text);
        testutil::write_file(phe, phe_text);
        const auto r = run_quennix({"--kinship", "--pedigree", ped, "--Ainv", "--out", ainv});
        EXPECT_EQ(r.status, 0) << r.err;
    }
    // A complete sparse run with the extra options appended, so that a case states only what it
    // changes. Each of these runs writes under the same prefix.
    std::vector<std::string> mme(const std::vector<std::string>& extra) const {
        std::vector<std::string> args = {"--reml", "--MME", "--kin-file", ainv, "--phefile", phe, "--phe-pos", "2",
                                         "--out", dir.file("run")};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
};

// The sparse inverse pair of a 2 x 2 matrix stored in both triangles.
void write_inverse_pair(const std::string& prefix, const std::vector<std::string>& ids, float diagonal,
                        float off_diagonal) {
    std::string text;
    for (const auto& id : ids) text += id + "\n";
    testutil::write_file(prefix + ".inv.id", text);
    // Both (1,0) and (0,1) are listed, so the file holds the matrix with the diagonal value d and
    // the off-diagonal value o in full. Its eigenvalues are d + o and d - o.
    const std::int32_t entries[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    // A 4-byte count is followed by four records of 12 bytes: two 32-bit indices and a float. That
    // makes 52 bytes; the last record starts at byte 40 and its value ends the string.
    std::string bytes(4 + 12 * 4, '\0');
    const std::int32_t count = 4;
    std::memcpy(&bytes[0], &count, 4);
    for (int k = 0; k < 4; ++k) {
        const float value = entries[k][0] == entries[k][1] ? diagonal : off_diagonal;
        // The numbers are copied in the byte order of the machine, and memcpy needs no alignment
        // of the target inside the string.
        std::memcpy(&bytes[4 + 12 * k], &entries[k][0], 4);
        std::memcpy(&bytes[8 + 12 * k], &entries[k][1], 4);
        std::memcpy(&bytes[12 + 12 * k], &value, 4);
    }
    testutil::write_file(prefix + ".inv.bin", bytes);
}

// Relationship files that cannot describe the animals of the run.
TEST(InputErrors, InconsistentRelationshipFilesEndTheRunNamingTheFile) {
    SmallHerd herd;
    const std::string G = herd.dir.file("G"), bad = herd.dir.file("bad");
    struct Case {
        const char* name;
        // The files are written just before the case runs, not when the table is built, because
        // two cases use the same prefix and the later one overwrites the earlier. The lambdas hold
        // references to the local paths, which must outlive the table.
        std::function<void()> make;
        std::vector<std::string> args;
        std::string message;  // a whole line of standard error
    };
    // Each case has one defect. The pair with the repeated ID has values 2 and -1, hence
    // eigenvalues 1 and 3, and is a valid inverse. The last pair has distinct IDs but values 1 and
    // 2, hence eigenvalues 3 and -1, so it is symmetric yet not positive definite.
    const std::vector<Case> cases = {
        {"dense kinship .id repeating an ID",
         [&] {
             // The message counts IDs from 1, so the repeat is reported as ID 1 and ID 3. The 24
             // bytes of the matrix file hold six 4-byte values, as many as one triangle of a 3 by
             // 3 matrix with its diagonal.
             testutil::write_file(G + ".id", "a1\na2\na1\n");
             testutil::write_file(G + ".bin", std::string(24, '\0'));
         },
         {"--reml", "--kin-file", G, "--phefile", herd.phe, "--phe-pos", "2", "--out", herd.dir.file("run")},
         "❎ Error: ID file " + G + ".id lists ID a1 twice (ID 1 and ID 3)"},
        {".inv.id repeating an ID", [&] { write_inverse_pair(bad, {"a1", "a1"}, 2.0f, -1.0f); },
         {"--reml", "--MME", "--kin-file", bad, "--phefile", herd.phe, "--phe-pos", "2", "--out", herd.dir.file("run")},
         "❎ Error: ID file " + bad + ".inv.id lists ID a1 twice (ID 1 and ID 2)"},
        {"symmetric inverse that is not positive definite",
         [&] { write_inverse_pair(bad, {"a1", "a2"}, 1.0f, 2.0f); },
         {"--reml", "--MME", "--mme-solver", "ldlt", "--kin-file", bad, "--phefile", herd.phe, "--phe-pos", "2",
          "--out", herd.dir.file("run")},
         "❎ Error: Sparse inverse file " + bad +
             ".inv.bin is not a relationship inverse: its ldlt factorisation failed (not positive definite)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        const auto r = run_quennix(c.args);
        EXPECT_EQ(r.status, 1) << r.err;
        // The newline added in front lets the first line of the stream match as well, while the
        // ones around the message rule out a match inside a longer line.
        EXPECT_NE(("\n" + r.err).find("\n" + c.message + "\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Ainv solver setup failed"), std::string::npos);
    }
}

// Messages of input errors: the error mark on every command-line error, the line
// of an invalid cell, and status 1 for input errors met by a forced observed-only run.
TEST(InputErrors, MessagesNameTheProblemAndInputErrorsKeepStatusOne) {
    SmallHerd herd;
    std::vector<std::string> lines = testutil::read_lines(herd.phe);
    // Index 0 is the header and index 1 is a0, so this replaces the record of a1.
    lines[2] = "a1\tabc\t2.5";  // line 3 of the file
    std::string phe_text;
    for (const auto& line : lines) phe_text += line + "\n";
    const std::string bad_cell = herd.dir.file("phe_bad.txt");
    testutil::write_file(bad_cell, phe_text);
    std::string constant_text = "ID\ttrait\n";
    for (int k = 0; k < 40; ++k) constant_text += "a" + std::to_string(k) + "\t5\n";
    const std::string constant = herd.dir.file("phe_constant.txt");
    testutil::write_file(constant, constant_text);
    const std::string short_row = herd.dir.file("ped_short.txt");
    testutil::write_file(short_row, "animal\tsire\tdam\na0\t0\t0\na1\t0\n");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string text;  // a whole line of standard error, or of standard output when `on_out`
        // Needed for the invalid cell: it is only a warning on standard output, and the run goes
        // on without that record and ends with status 0.
        bool on_out;
    };
    // The texts are compared byte for byte, including letter case and language: the solver name CG
    // comes back as cg, the trace mode HUTCH as typed. The option without a value is placed last
    // on its command line, because anything after it could be read as its value.
    const std::vector<Case> cases = {
        {"unknown --mme-solver", herd.mme({"--mme-solver", "CG"}), 1,
         "❎ Error: Unknown --mme-solver: cg (use auto | ldlt | pcg)", false},
        {"unknown --mme-reml-mode", herd.mme({"--mme-reml-mode", "partial"}), 1,
         "❎ Error: Unknown --mme-reml-mode: partial (use auto | full | observed-only)", false},
        {"unknown --trace-mode", herd.mme({"--trace-mode", "HUTCH"}), 1,
         "❎ Error: Unknown --trace-mode: HUTCH (use hutch | fdiff | exact)", false},
        {"--trace-mode without its value", {"--out", herd.dir.file("run"), "--trace-mode"}, 1,
         "❎ Error: --trace-mode requires one of: hutch | fdiff | exact", false},
        {"sparse loader names the line of an invalid cell",
         {"--reml", "--MME", "--kin-file", herd.ainv, "--phefile", bad_cell, "--phe-pos", "2", "--out",
          herd.dir.file("run")},
         0, "⚠️  Warning: Line 3 - Invalid phenotype value 'abc' for sample a1, skipping...", true},
        {"forced observed-only run on a constant trait",
         {"--reml", "--MME", "--kin-file", herd.ainv, "--phefile", constant, "--phe-pos", "2", "--mme-reml-mode",
          "observed-only", "--out", herd.dir.file("run")},
         1, "❎ Error: the response has the same value in all 40 records; there is no variance to partition", false},
        {"forced observed-only run with a missing pedigree",
         herd.mme({"--mme-reml-mode", "observed-only", "--pedigree", herd.dir.file("none.txt")}), 1,
         "❎ Error: 无法打开系谱文件: " + herd.dir.file("none.txt"), false},
        {"forced observed-only run with a short pedigree row",
         herd.mme({"--mme-reml-mode", "observed-only", "--pedigree", short_row}), 1,
         "❎ Error: Pedigree file " + short_row + ", line 3 has fewer than three fields (individual, sire, dam).",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = run_quennix(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        const std::string& stream = c.on_out ? r.out : r.err;
        EXPECT_NE(("\n" + stream).find("\n" + c.text + "\n"), std::string::npos) << stream;
        // With observed-only forced, an input error has to be reported as itself and not as the
        // mode being unavailable.
        EXPECT_EQ(r.err.find("requested but unavailable"), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace quennix
