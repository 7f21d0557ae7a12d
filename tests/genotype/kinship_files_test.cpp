/*
 * Checks the writers that save a kinship matrix, either as packed lower-triangle floats with a
 * separate ID file or as a tab-separated text table. Each test writes into its own temporary
 * directory, reads the files back and compares them with literal values or with printf's
 * rendering. The failure tests compare the exact error text through thrown_message, then look at
 * what is left on disk. Progress and success lines go to streams the caller passes in, here
 * std::cout and std::cerr, so the tests capture those; a capture must be fetched before the next
 * one of the same stream starts.
 */
#include "genotype/kinship_files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <stdexcept>

#include "genotype/kinship_test_files.h"
#include "test_util.h"

namespace quennix {

namespace {

namespace fs = std::filesystem;
using kintest::thrown_message;

// Reads the file as floats in the machine's own byte order. The division drops an incomplete last
// value (10 bytes give 2 floats), so stray bytes show only in a separate check of the file size.
// memcpy avoids reading the char buffer through a float pointer.
std::vector<float> read_floats(const std::string& path) {
    const std::string bytes = testutil::read_file(path);
    std::vector<float> v(bytes.size() / sizeof(float));
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
    return v;
}

// printf's own rendering, the reference for the four-decimal text cells.
std::string printf4(double x) {
    // Ample for any float: the largest has 39 digits before the point, so sign, point and four
    // decimals make 45 characters.
    char buf[128];
    std::snprintf(buf, sizeof buf, "%.4f", x);
    return buf;
}

TEST(KinshipFiles, BinaryLayoutOfThreeByThreeFromLowerTriangle) {
    testutil::TempDir dir;
    Eigen::MatrixXf K(3, 3);
    K << 1.0f, 90.0f, 91.0f,  //
        0.5f, 2.0f, 92.0f,    // the upper triangle differs and must not be written
        0.25f, -0.75f, 3.0f;
    const std::string base = dir.file("G");
    testing::internal::CaptureStdout();
    WriteGRMBin(base, K, {"a", "b b", " c"}, std::cout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "GRM written: " + base + ".bin (type=float), IDs: " + base + ".id\n");

    // No header: 3 * 4 / 2 = 6 values of 4 bytes each.
    EXPECT_EQ(fs::file_size(base + ".bin"), 24u);
    // Row by row up to the diagonal: (0,0), (1,0), (1,1), (2,0), (2,1), (2,2). Eigen stores the
    // matrix by columns, so a plain copy of its memory would give another order.
    const std::vector<float> expected = {1.0f, 0.5f, 2.0f, 0.25f, -0.75f, 3.0f};
    EXPECT_EQ(read_floats(base + ".bin"), expected);
    // IDs are written as they are, one per line in matrix order, with inner and leading spaces
    // kept.
    EXPECT_EQ(testutil::read_file(base + ".id"), "a\nb b\n c\n");
}

TEST(KinshipFiles, OneByOne) {
    testutil::TempDir dir;
    Eigen::MatrixXf K(1, 1);
    K << 0.5f;
    testing::internal::CaptureStdout();
    WriteGRMBin(dir.file("one"), K, {"x"}, std::cout);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(read_floats(dir.file("one.bin")), std::vector<float>{0.5f});
    EXPECT_EQ(testutil::read_file(dir.file("one.id")), "x\n");

    write_kinship_matrix(K, {"x"}, dir.file("one.txt"));
    // The header starts with a tab because the corner cell above the row names is empty.
    EXPECT_EQ(testutil::read_file(dir.file("one.txt")), "\tx\nx\t0.5000\n");
}

// A matrix larger than one gather block of the binary writer: every value must sit
// at byte offset 4 * (i(i+1)/2 + j).
TEST(KinshipFiles, BinaryOffsetsAcrossGatherBlocks) {
    testutil::TempDir dir;
    const Eigen::Index n = 1500;
    Eigen::MatrixXf K(n, n);
    // Each cell gets its own value, since j stays below 10000, so a misplaced cell is noticed. The
    // largest, 14991499, is below 2^24 = 16777216, up to which a float holds every integer
    // exactly.
    for (Eigen::Index j = 0; j < n; ++j)
        for (Eigen::Index i = 0; i < n; ++i) K(i, j) = static_cast<float>(i * 10000 + j);
    std::vector<std::string> ids;
    for (Eigen::Index i = 0; i < n; ++i) ids.push_back("s" + std::to_string(i));
    testing::internal::CaptureStdout();
    WriteGRMBin(dir.file("big"), K, ids, std::cout);
    testing::internal::GetCapturedStdout();
    const std::vector<float> packed = read_floats(dir.file("big.bin"));
    // 1500 * 1501 / 2 = 1125750 values. ASSERT stops the test here on a short file, before the
    // loop would index past the end of the vector.
    ASSERT_EQ(packed.size(), static_cast<std::size_t>(n * (n + 1) / 2));
    // Counted, so that a wrong layout gives one failure instead of up to a million. Cell (2, 1),
    // for example, belongs at index 2 * 3 / 2 + 1 = 4, byte 16.
    std::size_t mismatches = 0;
    for (std::int64_t i = 0; i < n; ++i)
        for (std::int64_t j = 0; j <= i; ++j)
            if (packed[static_cast<std::size_t>(i * (i + 1) / 2 + j)] != static_cast<float>(i * 10000 + j)) ++mismatches;
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(testutil::read_lines(dir.file("big.id")).size(), static_cast<std::size_t>(n));
}

TEST(KinshipFiles, TextTableIsSymmetricWithFourDecimals) {
    testutil::TempDir dir;
    Eigen::MatrixXf K(3, 3);
    K << 1.0f, 7.0f, 7.0f,  //
        -0.00004f, 0.99996f, 7.0f, 0.123456f, 0.03125f, -2.5f;
    const std::string path = dir.file("k.txt");
    write_kinship_matrix(K, {"A", "B 2", "C"}, path);

    // Cell (i, j) holds the lower-triangle value, rendered as printf("%.4f") renders it.
    std::string expected = "\tA\tB 2\tC\n";
    const char* names[] = {"A", "B 2", "C"};
    for (int i = 0; i < 3; ++i) {
        expected += names[i];
        // Above the diagonal the indices are swapped, so the 7.0 cells of K must not appear in the
        // table.
        for (int j = 0; j < 3; ++j) expected += "\t" + printf4(static_cast<double>(i >= j ? K(i, j) : K(j, i)));
        expected += "\n";
    }
    EXPECT_EQ(testutil::read_file(path), expected);
    // The cases the format is known for, spelled out.
    EXPECT_NE(expected.find("B 2\t-0.0000\t1.0000\t0.0312\n"), std::string::npos);
    // 0.03125 is exact in binary and lies halfway between 0.0312 and 0.0313; printf rounds such a
    // tie to the even digit. In row B, -0.00004 keeps its sign though it rounds to zero.
    EXPECT_NE(expected.find("C\t0.1235\t0.0312\t-2.5000\n"), std::string::npos);
}

TEST(KinshipFiles, EmptyMatrixTextIsHeaderAlone) {
    testutil::TempDir dir;
    // An empty matrix is valid for the text writer, while WriteGRMBin refuses it.
    write_kinship_matrix(Eigen::MatrixXf(0, 0), {}, dir.file("e.txt"));
    EXPECT_EQ(testutil::read_file(dir.file("e.txt")), "\t\n");
}

// Bad arguments are refused before any file is opened: nothing is created and a file
// already at the target keeps its content.
TEST(KinshipFiles, InvalidArgumentsTouchNoFile) {
    testutil::TempDir dir;
    const std::string base = dir.file("G");
    testutil::write_file(base + ".bin", "old bin");
    testutil::write_file(base + ".id", "old id\n");
    testutil::write_file(base + ".txt", "old txt\n");
    const Eigen::MatrixXf square3 = Eigen::MatrixXf::Identity(3, 3);
    const Eigen::MatrixXf wide = Eigen::MatrixXf::Zero(2, 3);
    const std::vector<std::string> three = {"a", "b", "c"}, two = {"a", "b"};

    struct Case {
        std::string base;
        Eigen::MatrixXf K;
        std::vector<std::string> ids;
        std::string message;
    };
    // Each case breaks one rule alone, so its message is certain: wide has two rows and gets two
    // IDs, which leaves only its shape at fault.
    const Case bin_cases[] = {
        {"", square3, three, "Base name for output files is required!"},
        {base, Eigen::MatrixXf(0, 0), {}, "Kinship matrix is required!"},
        {base, wide, two, "Kinship must be square!"},
        {base, square3, two, "IDs size must match kinship dimension!"},
    };
    for (const auto& c : bin_cases) {
        EXPECT_THROW(WriteGRMBin(c.base, c.K, c.ids, std::cout), std::invalid_argument) << c.message;
        EXPECT_EQ(thrown_message([&] { WriteGRMBin(c.base, c.K, c.ids, std::cout); }), c.message);
    }
    EXPECT_EQ(thrown_message([&] { write_kinship_matrix(wide, two, base + ".txt"); }), "Gmatrix must be square");
    EXPECT_EQ(thrown_message([&] { write_kinship_matrix(square3, two, base + ".txt"); }),
              "names_ind size must match matrix dimension");
    // The wording is WriteGRMBin's, not the "Gmatrix must be square" of the text writer, although
    // text was asked for as well.
    EXPECT_EQ(thrown_message([&] { write_kinship_smart(wide, two, base, true, ConsoleStreams{std::cout,
        std::cerr}); }), "Kinship must be square!");

    EXPECT_EQ(testutil::read_file(base + ".bin"), "old bin");
    EXPECT_EQ(testutil::read_file(base + ".id"), "old id\n");
    EXPECT_EQ(testutil::read_file(base + ".txt"), "old txt\n");
    EXPECT_FALSE(fs::exists(dir.file("other.txt")));
    // The text writer throws runtime_error where the binary one throws invalid_argument. Neither
    // type derives from the other, so a handler for one misses the other.
    EXPECT_THROW(write_kinship_matrix(wide, two, dir.file("other.txt")), std::runtime_error);
    EXPECT_FALSE(fs::exists(dir.file("other.txt")));
}

TEST(KinshipFiles, UnopenablePathIsNamed) {
    testutil::TempDir dir;
    const Eigen::MatrixXf K = Eigen::MatrixXf::Identity(2, 2);
    // The directory "missing" is never created, so neither output can be opened.
    const std::string base = dir.file("missing/G");
    EXPECT_EQ(thrown_message([&] { WriteGRMBin(base, K, {"a", "b"}, std::cout); }), "Cannot write to " + base + ".bin");
    EXPECT_EQ(thrown_message([&] { write_kinship_matrix(K, {"a", "b"}, base + ".txt"); }),
              "Cannot open output file: " + base + ".txt");

    // .bin writable, .id not: the .id path is named.
    fs::create_directory(dir.file("G.id"));
    // A directory cannot be opened for writing as a file, so G.bin opens and G.id fails.
    testing::internal::CaptureStdout();
    EXPECT_EQ(thrown_message([&] { WriteGRMBin(dir.file("G"), K, {"a", "b"}, std::cout); }),
              "Cannot write to ID file " + dir.file("G.id"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // never "GRM written"
}

// A full disk shows only when the buffered data is flushed; the writers must still
// report it, naming the file, never print the success line, and leave no part of
// the set behind.
TEST(KinshipFiles, FullDiskIsAnErrorNamingThePath) {
    testutil::TempDir dir;
    const Eigen::MatrixXf big = Eigen::MatrixXf::Identity(100, 100);
    std::vector<std::string> big_ids;
    for (int i = 0; i < 100; ++i) big_ids.push_back("i" + std::to_string(i));
    const Eigen::MatrixXf K = Eigen::MatrixXf::Identity(2, 2);
    // With K the binary part is 3 floats, 12 bytes, and fits under the 1024-byte limit below; the
    // IDs take 2 * 601 = 1202 bytes and do not. The failure therefore falls on the .id file.
    const std::vector<std::string> long_ids = {std::string(600, 'a'), std::string(600, 'b')};

    testing::internal::CaptureStdout();
    {
        // The limit object lives only in this block. The 100x100 matrix packs to 5050 floats,
        // 20200 bytes, far beyond it.
        const testutil::FileSizeLimit full(1024);
        const std::string bin_error = thrown_message([&] { WriteGRMBin(dir.file("G"), big, big_ids, std::cout); });
        // rfind with position 0 tests for a prefix. Either message will do, as buffering decides
        // whether the failure shows at a row or at the final flush.
        EXPECT_TRUE(bin_error.rfind("Error writing GRM row ", 0) == 0 || bin_error.rfind("Failed to write output file: ", 0) == 0)
            << bin_error;
        EXPECT_NE(bin_error.find(dir.file("G.bin")), std::string::npos) << bin_error;
        EXPECT_EQ(thrown_message([&] { WriteGRMBin(dir.file("H"), K, long_ids, std::cout); }),
                  "Failed to write output file: " + dir.file("H.id"));
        EXPECT_EQ(thrown_message([&] { write_kinship_matrix(big, big_ids, dir.file("T.txt")); }),
                  "Failed to write output file: " + dir.file("T.txt"));
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // Covers H.bin too: it fitted under the limit, yet must be gone once its ID file has failed.
    EXPECT_TRUE(fs::is_empty(dir.path()));

    // A device under an output's name is refused and left as it is.
    fs::create_symlink("/dev/full", dir.file("D.bin"));
    EXPECT_EQ(thrown_message([&] { WriteGRMBin(dir.file("D"), K, {"a", "b"}, std::cout); }),
              "Cannot write to " + dir.file("D.bin"));
    // The check follows the symlink, so it holds only if the link is still there and still leads
    // to the device.
    EXPECT_TRUE(fs::is_character_file(dir.file("D.bin")));
}

TEST(KinshipFiles, SmartWriterTextOnlyOnRequest) {
    testutil::TempDir dir;
    Eigen::MatrixXf K(2, 2);
    K << 1.0f, 0.0f, 0.123456f, 1.0f;
    const std::vector<std::string> ids = {"a", "b"};

    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    write_kinship_smart(K, ids, dir.file("plain"), false, ConsoleStreams{std::cout, std::cerr});
    write_kinship_smart(K, ids, dir.file("both"), true, ConsoleStreams{std::cout, std::cerr});
    testing::internal::GetCapturedStdout();
    // One binary line per call, and the text line only for the second, which passed true. The "GRM
    // written" lines go to the other stream.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "💾 Writing kinship in binary format (fast & compact)...\n"
              "💾 Writing kinship in binary format (fast & compact)...\n"
              "💾 Also writing text format to: " + dir.file("both") + ".txt\n");
    EXPECT_TRUE(fs::exists(dir.file("plain.bin")));
    EXPECT_FALSE(fs::exists(dir.file("plain.txt")));
    // K is not symmetric here; both off-diagonal cells show the lower value 0.123456, and the 0
    // above the diagonal is ignored.
    EXPECT_EQ(testutil::read_file(dir.file("both.txt")), "\ta\tb\na\t1.0000\t0.1235\nb\t0.1235\t1.0000\n");
    EXPECT_EQ(testutil::read_file(dir.file("both.bin")), testutil::read_file(dir.file("plain.bin")));

    // A failed binary write leaves no text file behind.
    testing::internal::CaptureStderr();
    // The binary set is written first, and its error ends the call before the text step.
    EXPECT_THROW(write_kinship_smart(K, ids, dir.file("nodir/x"), true, ConsoleStreams{std::cout, std::cerr}),
                 std::runtime_error);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(fs::exists(dir.file("nodir/x.txt")));
}

}  // namespace

}  // namespace quennix
