// Reading the PLINK file set for the kernels: record lines, file geometry and the
// errors a breeder must see instead of a kernel built from misaligned data.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "genotype/genomic_kernel.h"
#include "genotype/plink_fixture.h"
#include "genotype/plink_text.h"
#include "test_util.h"

namespace quennix {

namespace {

// Runs the record reader on a string and collects the fields of each record. The name x.fam opens
// no file, since the text comes from the stream; it only appears in error messages. The callback's
// second argument is ignored.
std::vector<std::vector<std::string>> records_of(const std::string& text, std::size_t min_fields) {
    std::istringstream in(text);
    std::vector<std::vector<std::string>> out;
    read_plink_text_records(in, "x.fam", min_fields,
                            [&](const std::vector<std::string>& f, const std::string&) { out.push_back(f); });
    return out;
}

TEST(PlinkTextRecords, BlankLinesAreSkippedAndCarriageReturnsDropped) {
    // Four input lines give two records: the empty line and the one holding only blanks, a tab and
    // a carriage return are skipped. The 6 is a minimum here, so the second record keeps its
    // seventh field.
    const auto recs = records_of("f1 a 0 0 1 -9\r\n\n   \t\r\nf2\tb 0 0 2 -9 extra\n", 6);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0][1], "a");
    EXPECT_EQ(recs[0][5], "-9");  // no carriage return left on the last field
    EXPECT_EQ(recs[1][1], "b");
    EXPECT_EQ(recs[1].size(), 7u);
}

TEST(PlinkTextRecords, ShortLineIsAnErrorNamingFileAndLine) {
    try {
        records_of("f1 a 0 0 1 -9\n\nf3 c 0 0 1\n", 6);
        FAIL() << "short line accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Malformed line 3 in x.fam: expected at least 6 fields, found 5");
    }
}

// Each broken file set must stop before a kernel is built, with a message that
// says what is wrong.
TEST(KernelInput, BrokenFileSetsAreRefused) {
    testutil::TempDir dir;
    // Ten samples take (10 + 3) / 4 = 3 bytes per variant, so the good .bed holds 3 header bytes
    // and 6 rows of 3, 21 bytes in all.
    const testutil::GenoMatrix g = testutil::random_genotypes(10, 6, 0.0, 3);
    const auto good_bed = testutil::bed_bytes(g);
    // Built from an iterator range because .bed data may contain zero bytes, at which a conversion
    // from a C string would stop.
    auto bytes_text = [](std::vector<std::uint8_t> b) { return std::string(b.begin(), b.end()); };
    std::string good_bim, good_fam;
    {
        testutil::write_plink_set(dir.file("ref"), g);
        // The text is read back so that the cases can alter single lines of a valid .bim or .fam
        // and leave the rest intact.
        good_bim = testutil::read_file(dir.file("ref.bim"));
        good_fam = testutil::read_file(dir.file("ref.fam"));
    }
    std::vector<std::uint8_t> bad_magic = good_bed, individual_major = good_bed, long_bed = good_bed;
    bad_magic[1] = 0x1C;
    // The third header byte gives the storage order: 0x01 is variant by variant, 0x00 sample by
    // sample, which would put the genotypes in the wrong places if read as the former.
    individual_major[2] = 0x00;
    // 22 bytes where 10 samples and 6 variants call for 21; the truncated copy below has 18.
    long_bed.push_back(0);
    std::vector<std::uint8_t> short_bed(good_bed.begin(), good_bed.end() - 3);  // one row of 3 bytes short

    struct Case {
        const char* name;
        std::string bed, bim, fam;
        // False leaves the .bed absent altogether, which is a different error from an empty or
        // damaged one.
        bool write_bed;
        std::string expected;  // exact message, or a prefix ending in '*'
    };
    const std::vector<Case> cases = {
        {"missing bed", "", good_bim, good_fam, false, "Cannot open BED file: *"},
        {"bad magic", bytes_text(bad_magic), good_bim, good_fam, true, "Invalid BED header in *"},
        {"individual-major", bytes_text(individual_major), good_bim, good_fam, true, "Invalid BED header in *"},
        {"header only", "\x6C\x1B", good_bim, good_fam, true, "Invalid BED header in *"},
        {"one row short", bytes_text(short_bed), good_bim, good_fam, true,
         "BED file size does not match the .bim/.fam files: *"},
        {"one byte long", bytes_text(long_bed), good_bim, good_fam, true,
         "BED file size does not match the .bim/.fam files: *"},
        {"empty fam", bytes_text(good_bed), good_bim, "", true, "No samples in *"},
        {"empty bim", "\x6C\x1B\x01", "\n", good_fam, true, "No variants in *"},
        {"short bim line", bytes_text(good_bed), good_bim + "1 snp7 0 7000 A\n", good_fam, true,
         "Malformed line 7 in *"},
        // The strict rules every mode shares (the QC reads the same way).
        {"bim line of 5 fields", bytes_text(good_bed), "1 snp1 0 1000 A\n" + good_bim.substr(good_bim.find('\n') + 1),
         good_fam, true, "Malformed line 1 in *"},
        {"fam line of 7 fields", bytes_text(good_bed), good_bim, good_fam + "x y 0 0 0 -9 extra\n", true,
         "Malformed line 11 in *"},
        {"position with letters", bytes_text(good_bed), "1 snp1 0 12abc A C\n" + good_bim.substr(good_bim.find('\n') + 1),
         good_fam, true, "Invalid BIM position for SNP snp1: 12abc"},
        {"negative position", bytes_text(good_bed), "1 snp1 0 -5 A C\n" + good_bim.substr(good_bim.find('\n') + 1),
         good_fam, true, "Invalid BIM position for SNP snp1: -5"},
        {"repeated sample ID", bytes_text(good_bed), good_bim,
         good_fam.substr(0, good_fam.rfind('\n', good_fam.size() - 2) + 1) + "famX ind1 0 0 0 -9\n", true,
         "Duplicate sample ID ind1 in *"},
        {"every call missing", bytes_text(testutil::bed_bytes(testutil::GenoMatrix::Constant(10, 6, -1))), good_bim,
         good_fam, true, "No variant varies among the samples in *"},
        {"no variant varies", bytes_text(testutil::bed_bytes(testutil::GenoMatrix::Constant(10, 6, 2))), good_bim,
         good_fam, true, "No variant varies among the samples in *"},
    };
    for (const Case& c : cases) {
        // The case's position in the vector gives it a prefix of its own, so no .bed from another
        // case can stand in for a missing one. This needs c to be a reference into cases.
        const std::string prefix = dir.file(std::string("set_") + std::to_string(&c - cases.data()));
        if (c.write_bed) testutil::write_file(prefix + ".bed", c.bed);
        testutil::write_file(prefix + ".bim", c.bim);
        testutil::write_file(prefix + ".fam", c.fam);
        Logger logger(dir.file("err.log"));
        std::vector<std::string> ids;
        StreamKinshipConfig config;
        try {
            compute_kernel_from_plink(prefix, config, logger, 0, 1.0, 1, ids);
            // ADD_FAILURE instead of FAIL, which would return from the test and leave the
            // remaining cases unchecked.
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const std::runtime_error& e) {
            const std::string msg = e.what();
            // The starred messages go on with a temporary path, so only their beginning is
            // compared. A message shorter than the expected head yields a shorter substring and
            // fails as well.
            if (c.expected.back() == '*') {
                const std::string head = c.expected.substr(0, c.expected.size() - 1);
                EXPECT_EQ(msg.substr(0, head.size()), head) << c.name << ": " << msg;
            } else {
                EXPECT_EQ(msg, c.expected) << c.name;
            }
        }
    }
}

TEST(KernelInput, MissingBimOrFamNamesThePrefix) {
    testutil::TempDir dir;
    const std::string prefix = dir.file("absent");
    // Only the .bim exists; the message still names both files.
    testutil::write_file(prefix + ".bim", "1 s1 0 1 A C\n");
    std::vector<std::string> variants, samples;
    try {
        read_plink_bim_fam(prefix, variants, samples);
        FAIL() << "missing .fam accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "File not found: " + prefix + ".bim or .fam");
    }
}

TEST(KernelInput, TooManySamplesForAnExplicitKernelAreRefusedBeforeReadingGenotypes) {
    testutil::TempDir dir;
    const std::string prefix = dir.file("big");
    // No .bed is written, so code that turned to the genotypes first would fail with another
    // message. The size in the expected text is a full square of floats: 60422 * 60422 * 4 =
    // 14603272336 bytes, divided by 2^30 gives 13.600357.
    testutil::write_file(prefix + ".bim", "1 s1 0 1 A C\n");
    std::string fam;
    for (int i = 0; i < 60422; ++i) fam += "f i" + std::to_string(i) + " 0 0 0 -9\n";
    testutil::write_file(prefix + ".fam", fam);
    Logger logger(dir.file("big.log"));
    std::vector<std::string> ids;
    try {
        compute_kernel_from_plink(prefix, StreamKinshipConfig{}, logger, 0, 1.0, 1, ids);
        FAIL() << "60422 samples accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "n_ind is too large to explicitly build G (float needs ~13.600357 GB), more than this build can "
                  "hold.");
    }
}

}  // namespace

}  // namespace quennix
