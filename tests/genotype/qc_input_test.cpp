/*
 * Writes small .bim, .fam, .bed and ID-list files into a TempDir and checks what the readers
 * return, or the text of the exception they throw. Messages are compared whole, so a change of
 * wording in a reader needs the same change here. The final test works on records in memory and
 * follows the index lists that the ID filters narrow step by step.
 */
#include "genotype/qc_input.h"

#include <gtest/gtest.h>
#include <omp.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <string>

#include "qc_fixture.h"
#include "test_util.h"

namespace quennix {

namespace {

using testutil::TempDir;
using testutil::write_file;
using qcfix::error_of;

TEST(QcInput, BimRecordsKeepLinesAndParsePositions) {
    TempDir dir;
    const std::string p = dir.file("d");
    // Six lines, of which the empty one and the one with only blanks yield no record, leaving
    // four. The byte-order mark is a literal of its own because a hex escape takes in every hex
    // digit that follows, and the 1 would become part of it.
    write_file(p + ".bim",
               "\xEF\xBB\xBF" "1\trs1\t0\t100\tA\tG\n"
               "\n"
               "2 rs2 0.5 12 A G\r\n"
               "   \t \n"
               "X\trs3\t0\t0\tC\tT\n"
               "MT rs4 0 9223372036854775807 A C\n");
    const auto bim = read_qc_bim_records(p);
    // An assertion that stops the test, since the lines below index up to bim[3].
    ASSERT_EQ(bim.size(), 4u);
    EXPECT_EQ(bim[0].line, "1\trs1\t0\t100\tA\tG");  // byte-order mark dropped
    EXPECT_EQ(bim[0].chrom, "1");
    EXPECT_EQ(bim[1].line, "2 rs2 0.5 12 A G");  // carriage return dropped
    EXPECT_EQ(bim[1].bp, 12);
    EXPECT_EQ(bim[1].snp, "rs2");
    EXPECT_EQ(bim[2].chrom, "X");
    EXPECT_EQ(bim[2].bp, 0);
    // The largest value a signed 64-bit position can hold, so it must pass through parsing
    // unchanged.
    EXPECT_EQ(bim[3].bp, 9223372036854775807);
}

TEST(QcInput, BadInputIsAnErrorNamingFileAndLine) {
    TempDir dir;
    const std::string p = dir.file("d");
    struct Case {
        std::string bim, fam, expected;
    };
    const std::string good_fam = "f1 i1 0 0 1 -9\n";
    const std::string good_bim = "1 rs1 0 100 A G\n";
    const Case cases[] = {
        {"1 rs1 0 100 A G\n1 rs2 0 abc A G\n", good_fam, "Invalid BIM position for SNP rs2: abc"},
        {"1 rs1 0 99999999999999999999 A G\n", good_fam, "Invalid BIM position for SNP rs1: 99999999999999999999"},
        // A position is a whole number from 0 up: no prefix of it is taken.
        {"1 rs1 0 12abc A G\n", good_fam, "Invalid BIM position for SNP rs1: 12abc"},
        {"1 rs1 0 1.5e6 A G\n", good_fam, "Invalid BIM position for SNP rs1: 1.5e6"},
        {"1 rs1 0 -3 A G\n", good_fam, "Invalid BIM position for SNP rs1: -3"},
        {"1 rs1 0 +7 A G\n", good_fam, "Invalid BIM position for SNP rs1: +7"},
        // Six fields exactly: a short line would shift every later variant onto
        // another's genotypes, a long one is not a PLINK line.
        {"1 rs1 0 100 A G\n\n1 rs2 0\n", good_fam, "Malformed line 3 in " + p + ".bim: expected 6 fields, found 3"},
        {"1 rs1 0 100 A\n", good_fam, "Malformed line 1 in " + p + ".bim: expected 6 fields, found 5"},
        {"1 rs1 0 100 A G x\n", good_fam, "Malformed line 1 in " + p + ".bim: expected 6 fields, found 7"},
        {good_bim, "f1 i1 0 0 1 -9\nf2\nf3 i3 0 0 1 -9\n", "Malformed line 2 in " + p + ".fam: expected 6 fields, found 1"},
        {good_bim, "f1 i1 0 0 1\n", "Malformed line 1 in " + p + ".fam: expected 6 fields, found 5"},
        // One sample ID, one animal.
        {good_bim, "f1 i1 0 0 1 -9\nf2 i2 0 0 1 -9\nf3 i1 0 0 2 -9\n",
         "Duplicate sample ID i1 in " + p + ".fam (records 1 and 3)"},
    };
    for (const auto& c : cases) {
        write_file(p + ".bim", c.bim);
        write_file(p + ".fam", c.fam);
        // The .bim is read first and its error ends the call, so a .fam case is reached only when
        // its .bim is good.
        EXPECT_EQ(error_of([&] {
                      read_qc_bim_records(p);
                      read_qc_fam_records(p);
                  }),
                  c.expected);
    }
    EXPECT_EQ(error_of([&] { read_qc_bim_records(dir.file("none")); }), "File not found: " + dir.file("none") + ".bim");
    EXPECT_EQ(error_of([&] { read_qc_fam_records(dir.file("none")); }), "File not found: " + dir.file("none") + ".fam");
    // An ID list is opened under the name given, whereas the readers above append .bim or .fam to
    // a prefix.
    EXPECT_EQ(error_of([&] { read_qc_id_set(dir.file("nolist")); }), "Cannot open ID list: " + dir.file("nolist"));
}

TEST(QcInput, FamRecordsAndIdLists) {
    TempDir dir;
    const std::string p = dir.file("d");
    write_file(p + ".fam", "F1 I1 0 0 1 -9\r\n\nF2 I2 0 0 2 -9\n");
    const auto fam = read_qc_fam_records(p);
    ASSERT_EQ(fam.size(), 2u);
    EXPECT_EQ(fam[0].line, "F1 I1 0 0 1 -9");
    EXPECT_EQ(fam[0].iid, "I1");
    EXPECT_EQ(fam[1].iid, "I2");

    // Leading blanks are skipped and blank lines ignored, and the repeated rs9 collapses into one
    // entry of the set.
    write_file(dir.file("list"), "F1 I1\r\n\n  rs9  extra\nrs9\n");
    const QCIdSet ids = read_qc_id_set(dir.file("list"));
    EXPECT_EQ(ids, (QCIdSet{"F1", "rs9"}));  // first field only: a family ID, not the individual ID
}

TEST(QcInput, BedSizeAndMagicAreChecked) {
    TempDir dir;
    const std::string p = dir.file("d");
    // 5 samples -> 2 bytes per row, 3 rows -> 9 bytes after the header.
    const std::string magic("\x6C\x1B\x01", 3);
    const std::string body(6, '\x00');
    // The length is passed explicitly because the bytes include a zero, at which a plain C string
    // would end. The rows are 1B 00, FF 03 and 55 01.
    const std::string body2("\x1B\x00\xFF\x03\x55\x01", 6);

    write_file(p + ".bed", magic + body2);
    QCBedData bed = load_qc_bed_data(p, 5, 3);
    EXPECT_EQ(bed.bytes_per_snp, 2u);
    // Rows start after the 3 header bytes: row 1 begins at offset 3 + 1 * 2 = 5, and the second
    // byte of row 2 is at offset 8, the last of the file.
    EXPECT_EQ(bed.row(1)[0], 0xFF);
    EXPECT_EQ(bed.row(2)[1], 0x01);

    // The kinship mode and the QC read by the same rules: the magic bytes, and a
    // size of exactly 3 + 3 x 2 bytes (a longer file does not belong to the set).
    const std::string size_message = "BED file size does not match the .bim/.fam files: " + p + ".bed has ";
    struct Case {
        std::string content, expected;
    };
    // The right size is 9 bytes. The fourth case has that size but a wrong third byte, and the
    // empty file is reported as a bad header, not as a bad size.
    const Case cases[] = {
        {magic + body.substr(0, 5), size_message + "8 bytes, expected 3 + 3 variants x 2 bytes"},
        {magic + body2 + std::string(1, '\x7F'), size_message + "10 bytes, expected 3 + 3 variants x 2 bytes"},
        {magic + body2 + body, size_message + "15 bytes, expected 3 + 3 variants x 2 bytes"},
        {std::string("\x6C\x1B\x00", 3) + body, "Invalid BED header in " + p + ".bed: expected SNP-major PLINK BED"},
        {"", "Invalid BED header in " + p + ".bed: expected SNP-major PLINK BED"},
    };
    for (const auto& c : cases) {
        write_file(p + ".bed", c.content);
        EXPECT_EQ(error_of([&] { load_qc_bed_data(p, 5, 3); }), c.expected);
    }
    EXPECT_EQ(error_of([&] { load_qc_bed_data(dir.file("none"), 5, 3); }),
              "Cannot open BED file: " + dir.file("none") + ".bed");
    // A FIFO with no writer would block open() for ever: refused without opening it.
    ASSERT_EQ(mkfifo(dir.file("pipe.bed").c_str(), 0600), 0);
    EXPECT_EQ(error_of([&] { load_qc_bed_data(dir.file("pipe"), 5, 3); }), dir.file("pipe.bed") + " is not a regular file");
    // The text readers keep the same rule, shown here with a FIFO in place of the .fam.
    ASSERT_EQ(mkfifo(dir.file("pipe.fam").c_str(), 0600), 0);
    EXPECT_EQ(error_of([&] { read_qc_fam_records(dir.file("pipe")); }), dir.file("pipe.fam") + " is not a regular file");
}

// A .bed of more than 32 MiB is read by several threads in stretches of 8 MiB; the
// image equals the file, also across an uneven last stretch.
TEST(QcInput, LargeBedReadInPiecesEqualsTheFile) {
    TempDir dir;
    const std::string p = dir.file("d");
    // 34,000,000 bytes of genotypes are just above 32 MiB (33,554,432), which makes four full
    // stretches of 8 MiB and a short rest. Smaller values of n or m would no longer reach the
    // threaded read.
    const std::uint64_t n = 4000, m = 34000;  // 1000 bytes per row
    std::string content(3 + n / 4 * m, '\0');
    content[0] = 0x6C;
    content[1] = 0x1B;
    content[2] = 0x01;
    // The start value must not be zero, because the shifts and XORs below would then give zeros
    // for ever. Varied bytes make a stretch that is skipped or put in the wrong place show up in
    // the comparison.
    std::uint64_t x = 88172645463325252ULL;
    // The 34,000,000 bytes after the header divide evenly by 8, so the loop fills the file to its
    // last byte.
    for (std::size_t k = 3; k + 8 <= content.size(); k += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // Copied bytewise because offsets starting at 3 are not aligned for a 64-bit store.
        std::memcpy(&content[k], &x, 8);
    }
    write_file(p + ".bed", content);
    // The OpenMP setting outlives this test, so the old value is kept and put back after the load.
    const int before = omp_get_max_threads();
    omp_set_num_threads(4);
    const QCBedData bed = load_qc_bed_data(p, n, m);
    omp_set_num_threads(before);
    // Equal sizes are a precondition of the memcmp below, which reads content.size() bytes from
    // both buffers.
    ASSERT_EQ(bed.raw.size(), content.size());
    EXPECT_EQ(std::memcmp(bed.raw.data(), content.data(), content.size()), 0);
}

TEST(QcInput, IdFilters) {
    std::vector<QCPlinkFamRecord> fam = {{"", "a"}, {"", "b"}, {"", "a"}, {"", "c"}};
    std::vector<QCPlinkBimRecord> bim = {{"", "1", "rs1", 1}, {"", "1", "rs2", 2}, {"", "1", "rs3", 3}};
    const std::vector<std::int32_t> all4 = qc_make_index_sequence(4);
    EXPECT_EQ(all4, (std::vector<std::int32_t>{0, 1, 2, 3}));
    EXPECT_TRUE(qc_make_index_sequence(0).empty());

    // The last argument chooses between keeping the listed IDs (true) and removing them (false).
    // With an empty set, keeping leaves nothing and removing leaves everything.
    EXPECT_TRUE(qc_filter_sample_indices(all4, fam, {}, true).empty());
    EXPECT_EQ(qc_filter_sample_indices(all4, fam, {}, false), all4);
    // Two records with one ID go together.
    EXPECT_EQ(qc_filter_sample_indices(all4, fam, {"a", "zz"}, true), (std::vector<std::int32_t>{0, 2}));
    EXPECT_EQ(qc_filter_sample_indices(all4, fam, {"a"}, false), (std::vector<std::int32_t>{1, 3}));
    // A filter only narrows the list it is given: records 0 and 2 also have ID a but are not in
    // {1, 3}, so they do not come back.
    EXPECT_EQ(qc_filter_sample_indices({1, 3}, fam, {"a", "c"}, true), (std::vector<std::int32_t>{3}));

    // The result follows the order of the index list, not the order in which the IDs were written.
    EXPECT_EQ(qc_filter_snp_indices({0, 1, 2}, bim, {"rs3", "rs1"}, true), (std::vector<std::int32_t>{0, 2}));
    EXPECT_EQ(qc_filter_snp_indices({0, 2}, bim, {"rs2", "rs3"}, false), (std::vector<std::int32_t>{0}));
}

}  // namespace

}  // namespace quennix
