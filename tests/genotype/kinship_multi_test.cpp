/*
 * Checks the loading of several kinship matrices into the order of a given sample list, in double
 * and in float, and the default names taken from their paths. The tests write small binary pairs
 * or text tables, load them through a LogCapture and compare both the matrices and the log text.
 * The log is read through finish(), which must come after the last load because it closes the
 * Logger.
 */
#include "genotype/kinship_multi.h"

#include <gtest/gtest.h>

#include <memory>

#include "genotype/kinship_test_files.h"
#include "test_util.h"

namespace quennix {

namespace {

// A Logger whose console copy is captured and discarded; the log file keeps the text.
struct LogCapture {
    // dir has to stay declared before path, since members are initialized in declaration order and
    // path is built from dir.
    testutil::TempDir dir;
    std::string path = dir.file("run.log");
    std::unique_ptr<Logger> log;
    // Both captures start before the Logger is made, so console output from its construction is
    // caught too.
    LogCapture() {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        log = std::make_unique<Logger>(path);
    }
    // Call this once per object: it ends both captures, and googletest allows one capture per
    // stream at a time. Closing the log first completes the file that is then read.
    std::string finish() {
        log->close();
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        return testutil::read_file(path);
    }
};

TEST(KinshipMulti, ReorderedToSampleIdsInBothPrecisions) {
    testutil::TempDir dir;
    const Eigen::MatrixXf K1 = kintest::distinct_symmetric(3);
    const Eigen::MatrixXf K2 = 2.0f * kintest::distinct_symmetric(3);
    kintest::write_pair(dir.file("K1"), K1, {"A", "B", "C"});
    kintest::write_pair(dir.file("K2"), K2, {"C", "A", "B"});
    const std::vector<std::string> samples = {"B", "C", "A"};
    // Expected: row and column k of sample k, from each file's own positions.
    const int in_k1[] = {1, 2, 0}, in_k2[] = {2, 0, 1};
    // The wanted order B, C, A sits at 1, 2, 0 in K1 and at 2, 0, 1 in K2, so E1(0, 1) is K1(1,
    // 2), the B and C value. K2 is doubled so that swapped files would show.
    Eigen::MatrixXd E1(3, 3), E2(3, 3);
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) {
            E1(a, b) = K1(in_k1[a], in_k1[b]);
            E2(a, b) = K2(in_k2[a], in_k2[b]);
        }
    const std::vector<std::string> paths = {dir.file("K1"), dir.file("K2.bin")};

    LogCapture cap;
    const auto d = readMultipleKinships(paths, samples, *cap.log);
    const auto f = readMultipleKinshipsFloat(paths, samples, *cap.log);
    const std::string log = cap.finish();
    ASSERT_EQ(d.size(), 2u);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(d[0], E1);
    EXPECT_EQ(d[1], E2);
    EXPECT_EQ(f[0], E1.cast<float>());
    EXPECT_EQ(f[1], E2.cast<float>());
    EXPECT_EQ(log,
              "\n👉 Loading 2 kinship matrices...\n"
              "   Component 1: " + paths[0] + "\n   ✓ Loaded 3 × 3 matrix\n"
              "   Component 2: " + paths[1] + "\n   ✓ Loaded 3 × 3 matrix\n"
              "\n👉 Loading 2 kinship matrices as float32...\n"
              "   Component 1: " + paths[0] + "\n   ✓ Loaded 3 × 3 matrix [float32]\n"
              "   Component 2: " + paths[1] + "\n   ✓ Loaded 3 × 3 matrix [float32]\n");
}

TEST(KinshipMulti, MissingSampleIsADimensionMismatch) {
    testutil::TempDir dir;
    kintest::write_pair(dir.file("K1"), kintest::distinct_symmetric(2), {"A", "B"});
    LogCapture cap;
    // C is not in the file, so the matrix comes back 2 x 2 for three samples. The component line
    // is logged before the throw and the "Loaded" line is not reached.
    const std::vector<std::string> samples = {"A", "B", "C"};
    const std::string expected = "Kinship matrix " + dir.file("K1") + " dimension mismatch with sample IDs";
    EXPECT_EQ(kintest::thrown_message([&] { readMultipleKinships({dir.file("K1")}, samples, *cap.log); }), expected);
    EXPECT_EQ(kintest::thrown_message([&] { readMultipleKinshipsFloat({dir.file("K1")}, samples, *cap.log); }), expected);
    const std::string log = cap.finish();
    EXPECT_NE(log.find("   Component 1: " + dir.file("K1") + "\n"), std::string::npos);
    EXPECT_EQ(log.find("Loaded"), std::string::npos);
}

TEST(KinshipMulti, AsymmetricTextIsRepairedToTheMean) {
    testutil::TempDir dir;
    // A text table is needed here because the binary form stores one triangle and cannot hold two
    // different values for a pair. The repaired value is (0.251 + 0.25) / 2 = 0.2505.
    testutil::write_file(dir.file("k.txt"), "\tA\tB\nA\t1\t0.251\nB\t0.25\t2\n");
    LogCapture cap;
    const auto d = readMultipleKinships({dir.file("k.txt")}, {"A", "B"}, *cap.log);
    const auto f = readMultipleKinshipsFloat({dir.file("k.txt")}, {"A", "B"}, *cap.log);
    const std::string log = cap.finish();
    EXPECT_DOUBLE_EQ(d[0](0, 1), (0.251 + 0.25) / 2);
    EXPECT_EQ(d[0](0, 1), d[0](1, 0));
    EXPECT_EQ(d[0](0, 0), 1.0);
    EXPECT_FLOAT_EQ(f[0](0, 1), (0.251f + 0.25f) / 2);
    EXPECT_EQ(f[0](0, 1), f[0](1, 0));
    EXPECT_NE(log.find("   ⚠️  Warning: Kinship 1 is not symmetric, symmetrizing...\n"), std::string::npos);
    EXPECT_NE(log.find("   ⚠️  Warning: Kinship 1 is not symmetric, symmetrizing in float32...\n"), std::string::npos);
}

// Larger than one tile of the symmetry pass: one asymmetric pair far from the diagonal
// is found and repaired in its own two elements.
TEST(KinshipMulti, AsymmetryFoundBeyondTheFirstTile) {
    testutil::TempDir dir;
    const Eigen::Index n = 150;
    std::string table = "";
    const auto ids = kintest::numbered_ids(n);
    for (const auto& id : ids) table += "\t" + id;
    table += "\n";
    for (Eigen::Index i = 0; i < n; ++i) {
        table += ids[static_cast<std::size_t>(i)];
        for (Eigen::Index j = 0; j < n; ++j) table += (i == 140 && j == 3) ? "\t0.5" : (i == j ? "\t1" : "\t0");
        table += "\n";
    }
    testutil::write_file(dir.file("k.txt"), table);
    LogCapture cap;
    const auto d = readMultipleKinships({dir.file("k.txt")}, ids, *cap.log);
    const std::string log = cap.finish();
    EXPECT_NE(log.find("not symmetric"), std::string::npos);
    EXPECT_EQ(d[0](140, 3), 0.25);
    EXPECT_EQ(d[0](3, 140), 0.25);
    // The repair moves 0.25 across the diagonal and keeps the total: 150 ones plus 0.5. A stray
    // change to another element would normally shift this sum, and these values are exact in
    // binary.
    EXPECT_EQ(d[0].sum(), n + 0.5);
}

TEST(KinshipMulti, EmptyListLogsZero) {
    LogCapture cap;
    EXPECT_TRUE(readMultipleKinships({}, {"A"}, *cap.log).empty());
    EXPECT_EQ(cap.finish(), "\n👉 Loading 0 kinship matrices...\n");
}

TEST(KinshipMulti, DefaultComponentNames) {
    // The directory part goes at either kind of slash, then one known ending is removed: G.bin.txt
    // loses only .txt. Spaces and tabs turn into underscores, .id is kept, and a name left empty
    // becomes G.
    const std::pair<std::string, std::string> cases[] = {
        {"/data/run1/G.bin", "G"}, {"K1.kinship.txt", "K1"}, {"dir\\kin A.txt", "kin_A"}, {"G.bin.txt", "G.bin"},
        {"/data/", "G"},           {"A.id", "A.id"},         {"a b\tc", "a_b_c"},          {".bin", "G"},
    };
    for (const auto& c : cases) EXPECT_EQ(default_component_name_from_kinship_path(c.first), c.second) << c.first;
}

}  // namespace

}  // namespace quennix
