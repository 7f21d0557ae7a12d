/*
 * Checks the kinship readers: which file a path spelling leads to, the order and values of full
 * and subset reads, and the errors for files that do not fit together. The tests write a .bin and
 * .id pair or a text table, read it back in double, in float or as IDs alone, and compare with a
 * matrix built in memory. Reader progress goes to standard error, which is captured either to
 * compare it or to keep it quiet. Two such captures must not overlap.
 */
#include "genotype/kinship_read.h"

#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
#include <random>

#include "genotype/kinship_files.h"
#include "genotype/kinship_test_files.h"
#include "core/errors.h"
#include "test_util.h"

namespace quennix {

namespace {

namespace fs = std::filesystem;
using kintest::thrown_message;

// Expected subset of a symmetric reference matrix: rows and columns of the file
// positions `pos`, in that order.
Eigen::MatrixXd pick(const Eigen::MatrixXf& K, const std::vector<int>& pos) {
    // Repeated positions give repeated rows and columns, and an empty list gives a 0 x 0 matrix.
    // Widening float to double is exact, so callers can compare without a tolerance.
    const Eigen::Index m = static_cast<Eigen::Index>(pos.size());
    Eigen::MatrixXd out(m, m);
    for (Eigen::Index a = 0; a < m; ++a)
        for (Eigen::Index b = 0; b < m; ++b) out(a, b) = K(pos[a], pos[b]);
    return out;
}

class Silence {  // the readers' progress lines go to standard error
public:
    // The capture lasts until the object leaves its scope. googletest allows one capture of
    // standard error at a time, so a test that compares messages must finish its own capture
    // before it creates a Silence in the same scope.
    Silence() { testing::internal::CaptureStderr(); }
    ~Silence() { testing::internal::GetCapturedStderr(); }
};

TEST(KinshipRead, RoundTripThroughBothFormsAndAllPathSpellings) {
    testutil::TempDir dir;
    Eigen::MatrixXf K(4, 4);
    K << 1.0312f, 0.1234567f, -0.25f, 0.0f,  //
        0.1234567f, 0.98f, 0.5f, -0.01234f,   //
        -0.25f, 0.5f, 1.5f, 0.33333f,         //
        0.0f, -0.01234f, 0.33333f, 2.0f;
    const std::vector<std::string> ids = {"A", "B_b", "C", "D"};
    const std::string base = dir.file("G");
    testing::internal::CaptureStdout();
    Silence quiet;
    write_kinship_smart(K, ids, base, true, ConsoleStreams{std::cout, std::cerr});
    testing::internal::GetCapturedStdout();

    const Eigen::MatrixXd exact = K.cast<double>();
    // The text copy holds each value as printf("%.4f") wrote it.
    Eigen::MatrixXd rounded(4, 4);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            // The expected value takes the same way as the file, through decimal text: 0.1234567f
            // is printed as 0.1235 and parsed to the nearest double. Rounding the float
            // arithmetically could differ in the last bits.
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.4f", static_cast<double>(K(i, j)));
            rounded(i, j) = std::strtod(buf, nullptr);
        }

    struct Case {
        std::string path;
        const Eigen::MatrixXd* expected;
    };
    // The bare base name must give the exact values, which shows that the binary pair wins over
    // the text copy lying beside it.
    const Case cases[] = {{base, &exact}, {base + ".bin", &exact}, {base + ".txt", &rounded}};
    for (const auto& c : cases) {
        const KinshipWithIds got = read_kinship_auto(std::cerr, c.path);
        EXPECT_EQ(got.second, ids) << c.path;
        EXPECT_EQ(got.first, *c.expected) << c.path;
        const KinshipWithIdsF got_f = read_kinship_auto_float(std::cerr, c.path);
        EXPECT_EQ(got_f.second, ids) << c.path;
        EXPECT_EQ(got_f.first, c.expected->cast<float>()) << c.path;
        EXPECT_EQ(read_kinship_ids_auto(std::cerr, c.path), ids) << c.path;
    }
}

// Requested IDs come back in request order, absent ones left out silently, repeated
// ones repeated; the same in both precisions and, for the table, the text route.
TEST(KinshipRead, SubsetOrderAbsentAndRepeatedIds) {
    testutil::TempDir dir;
    const Eigen::MatrixXf K = kintest::distinct_symmetric(3);
    const std::vector<std::string> ids = {"A", "B", "C"};
    kintest::write_pair(dir.file("G"), K, ids);
    testing::internal::CaptureStdout();
    // The text route is compared with the same unrounded K as the binary one. The values of
    // distinct_symmetric(3) therefore have to survive printing to text unchanged, or the exact
    // comparison below fails.
    write_kinship_matrix(K, ids, dir.file("G.txt"));
    testing::internal::GetCapturedStdout();

    struct Case {
        std::vector<std::string> request;
        std::vector<int> positions;
        std::vector<std::string> ids;
    };
    // An empty request means the whole file, whereas a request with no known ID gives an empty
    // matrix. For C, A, C, B the positions are 2, 0, 2, 1, so element (0, 2) is the diagonal value
    // of C.
    const Case cases[] = {
        {{"B", "A"}, {1, 0}, {"B", "A"}},
        {{"B", "X"}, {1}, {"B"}},
        {{"C", "A", "C", "B"}, {2, 0, 2, 1}, {"C", "A", "C", "B"}},
        {{"X", "Y"}, {}, {}},
        {{}, {0, 1, 2}, {"A", "B", "C"}},
    };
    for (const std::string& path : {dir.file("G"), dir.file("G.txt")}) {
        for (const auto& c : cases) {
            // This capture is ended before quiet is created further down, because the two would
            // otherwise overlap on standard error.
            testing::internal::CaptureStderr();
            const KinshipWithIds got = read_kinship_auto(std::cerr, path, c.request);
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(got.second, c.ids) << path;
            EXPECT_EQ(got.first, pick(K, c.positions)) << path;
            const bool text = path == dir.file("G.txt");
            const bool asks_x = std::find(c.request.begin(), c.request.end(), "X") != c.request.end();
            // Only the text route reports absent IDs.
            EXPECT_EQ(err.find("Sample ID X not found in kinship data.\n") != std::string::npos, text && asks_x) << path;
            Silence quiet;
            const KinshipWithIdsF got_f = read_kinship_auto_float(std::cerr, path, c.request);
            EXPECT_EQ(got_f.second, c.ids);
            EXPECT_EQ(got_f.first, pick(K, c.positions).cast<float>());
        }
    }
}

// Sizes that cross the tile edges of the fill and the read chunks of the full and
// subset reads, against the dense reference.
TEST(KinshipRead, LargeFileFullAndShuffledSubset) {
    testutil::TempDir dir;
    // The packed triangle has 3000 * 3001 / 2 = 4501500 values, about 18 MB as floats.
    const Eigen::Index n = 3000;  // 4.5 M packed values: more than one read chunk
    const Eigen::MatrixXf K = kintest::distinct_symmetric(n);
    const auto ids = kintest::numbered_ids(n);
    kintest::write_pair(dir.file("big"), K, ids);
    Silence quiet;

    const KinshipWithIdsF full = read_kinship_auto_float(std::cerr, dir.file("big"));
    EXPECT_EQ(full.second, ids);
    // Comparing inside EXPECT_TRUE keeps a failure from printing two matrices of nine million
    // elements.
    EXPECT_TRUE(full.first == K);

    std::mt19937 rng(7);
    std::vector<int> positions;
    // The two loops add 1500 even positions and the 599 positions from 2999 down to 2401. The 299
    // even ones in that run come twice, so the request has 2099 entries with neighbours, gaps and
    // repeats, and the shuffle then breaks the file order.
    for (int i = 0; i < n; i += 2) positions.push_back(i);         // every other row ...
    for (int i = n - 1; i > n - 600; --i) positions.push_back(i);  // ... a dense run, some twice
    std::shuffle(positions.begin(), positions.end(), rng);
    std::vector<std::string> request;
    for (int p : positions) request.push_back(ids[p]);
    const KinshipWithIds sub = read_kinship_auto(std::cerr, dir.file("big"), request);
    EXPECT_EQ(sub.second, request);
    EXPECT_TRUE(sub.first == pick(K, positions));
}

TEST(KinshipRead, ThreadCountDoesNotChangeTheResult) {
    testutil::TempDir dir;
    const Eigen::Index n = 300;  // large enough for the parallel fills
    const Eigen::MatrixXf K = kintest::distinct_symmetric(n);
    const auto ids = kintest::numbered_ids(n);
    kintest::write_pair(dir.file("G"), K, ids);
    // The reversed request makes output rows run against file order, so the reordering is covered
    // and not just a straight copy.
    std::vector<std::string> request(ids.rbegin(), ids.rend());
    Silence quiet;
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    const KinshipWithIds one = read_kinship_auto(std::cerr, dir.file("G"), request);
    omp_set_num_threads(4);
    const KinshipWithIds four = read_kinship_auto(std::cerr, dir.file("G"), request);
    // The thread count is process-wide, so it is restored before the check. The comparison is
    // exact: work split among threads may not change a single value.
    omp_set_num_threads(saved);
    EXPECT_TRUE(one.first == four.first);
}

// Which file each reader opens for a given spelling; the .id files tell them apart.
TEST(KinshipRead, RouteFollowsTheFileNamesOwnExtension) {
    testutil::TempDir dir;
    Eigen::MatrixXf one(1, 1);
    one << 1.0f;
    const auto text_table = [](const std::string& id) { return "\t" + id + "\n" + id + "\t1.0\n"; };
    // These directory names end in .bin and .txt while the file inside is just G. A reader that
    // looked for an extension in the whole path would take the wrong route.
    fs::create_directories(dir.file("runs.bin"));
    fs::create_directories(dir.file("old.txt"));
    kintest::write_pair(dir.file("runs.bin/G"), one, {"pair_in_bin_dir"});
    kintest::write_pair(dir.file("old.txt/G"), one, {"pair_in_txt_dir"});
    kintest::write_pair(dir.file("P"), one, {"pair_P"});
    // The pair and the table below share the name T.txt. The path T.txt must open the table,
    // although T.txt.bin and T.txt.id would make a complete pair.
    kintest::write_pair(dir.file("T.txt"), one, {"pair_T.txt"});  // T.txt.bin, T.txt.id
    testutil::write_file(dir.file("T.txt"), text_table("text_T"));
    testutil::write_file(dir.file("Q.kinship.txt"), text_table("text_Q"));
    // With its .id removed, half is no longer a usable pair, so the reader has to fall back to
    // text. No half.kinship.txt is written, and the table is found under the plain name half,
    // while the log line still names the .kinship.txt form.
    kintest::write_pair(dir.file("half"), one, {"x"});
    fs::remove(dir.file("half.id"));
    testutil::write_file(dir.file("half"), text_table("text_half"));

    struct Case {
        std::string path;
        std::string id;   // which file was read
        std::string log;  // read_kinship_auto's line
    };
    const Case cases[] = {
        {dir.file("runs.bin/G"), "pair_in_bin_dir", "📖 Auto-detected binary kinship format: " + dir.file("runs.bin/G")},
        {dir.file("old.txt/G"), "pair_in_txt_dir", "📖 Auto-detected binary kinship format: " + dir.file("old.txt/G")},
        {dir.file("runs.bin/G.bin"), "pair_in_bin_dir", "📖 Detected binary kinship format: " + dir.file("runs.bin/G")},
        {dir.file("P.bin"), "pair_P", "📖 Detected binary kinship format: " + dir.file("P")},
        {dir.file("T.txt"), "text_T", "📖 Detected text kinship format: " + dir.file("T.txt")},
        {dir.file("Q"), "text_Q",
         "📖 Binary kinship not exist, try to find text kinship format: " + dir.file("Q") + ".kinship.txt"},
        {dir.file("half"), "text_half",
         "📖 Binary kinship not exist, try to find text kinship format: " + dir.file("half") + ".kinship.txt"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        const KinshipWithIds d = read_kinship_auto(std::cerr, c.path);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, c.log + "\n");
        EXPECT_EQ(d.second, std::vector<std::string>{c.id}) << c.path;
        Silence quiet;
        EXPECT_EQ(read_kinship_auto_float(std::cerr, c.path).second, std::vector<std::string>{c.id}) << c.path;
        EXPECT_EQ(read_kinship_ids_auto(std::cerr, c.path), std::vector<std::string>{c.id}) << c.path;
        std::string base;
        // The IDs carry the route: those starting with "pair" were written to a binary pair, the
        // others to a text table. resolve_binary_kinship_base must return true for exactly the
        // first kind.
        const bool binary = c.id.rfind("pair", 0) == 0;
        EXPECT_EQ(resolve_binary_kinship_base(c.path, base), binary) << c.path;
    }

    // The float reader's own lines.
    testing::internal::CaptureStderr();
    // The two calls share one capture, so their lines are compared in order. The text path prints
    // two lines, the float reader's notice and then the text line that the double reader also
    // prints.
    read_kinship_auto_float(std::cerr, dir.file("P"));
    read_kinship_auto_float(std::cerr, dir.file("T.txt"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "📖 Auto-detected binary kinship format: " + dir.file("P") + " [float32 read]\n" +
                  "📖 Float32 direct read is available for binary GRM only; loading text kinship then casting to "
                  "float32: " + dir.file("T.txt") + "\n" + "📖 Detected text kinship format: " + dir.file("T.txt") + "\n");
    testing::internal::CaptureStderr();
    read_kinship_ids_auto(std::cerr, dir.file("P.bin"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "📖 Reading kinship IDs from binary prefix: " + dir.file("P") + "\n");
}

TEST(KinshipRead, BinaryRouteErrors) {
    testutil::TempDir dir;
    const Eigen::MatrixXf K = kintest::distinct_symmetric(3);
    const std::vector<std::string> ids = {"A", "B", "C"};
    std::vector<float> packed = kintest::packed_lower(K);
    const std::string G = dir.file("G");
    Silence quiet;

    // Missing pair named by its .bin: each reader's own message.
    EXPECT_EQ(thrown_message([&] { read_kinship_auto(std::cerr, G + ".bin"); }), "Cannot open ID file: " + G + ".id");
    EXPECT_EQ(thrown_message([&] { read_kinship_auto_float(std::cerr, G + ".bin"); }),
              "Cannot open ID file: " + G + ".id");
    EXPECT_EQ(thrown_message([&] { read_kinship_ids_auto(std::cerr, G + ".bin"); }),
              "Cannot open kinship file for IDs: " + G + ".bin");

    kintest::write_ids(G + ".id", ids);
    EXPECT_EQ(thrown_message([&] { read_kinship_auto(std::cerr, G + ".bin"); }),
              "Cannot open binary file: " + G + ".bin");

    // One value short, one value long, one byte long: the .id and .bin do not belong together.
    const auto mismatch = [&](int bytes) {
        // Three IDs need 3 * 4 / 2 = 6 packed values of 4 bytes, hence 24 bytes. The cases below
        // hold 20, 28 and 25 bytes.
        return "Binary file size mismatch! (" + G + ".bin holds " + std::to_string(bytes) + " bytes; the 3 IDs of " +
               G + ".id need 24 bytes)";
    };
    std::vector<float> short_file(packed.begin(), packed.end() - 1), long_file = packed;
    long_file.push_back(9.0f);
    for (const auto& values : {short_file, long_file}) {
        kintest::write_bin_values(G + ".bin", values);
        const int bytes = 4 * static_cast<int>(values.size());
        // The subset with A alone needs only the first packed value, which even the short file
        // contains. It must still be refused, so the size is checked against all IDs and not
        // against the requested ones.
        for (const auto& request : {std::vector<std::string>{}, std::vector<std::string>{"A"}}) {
            EXPECT_EQ(thrown_message([&] { read_kinship_auto(std::cerr, G, request); }), mismatch(bytes));
            EXPECT_EQ(thrown_message([&] { read_kinship_auto_float(std::cerr, G, request); }), mismatch(bytes));
        }
    }
    kintest::write_bin_values(G + ".bin", packed);
    testutil::write_file(G + ".bin", testutil::read_file(G + ".bin") + "x");
    EXPECT_EQ(thrown_message([&] { read_kinship_auto(std::cerr, G); }), mismatch(25));

    // An .id file of empty lines.
    kintest::write_bin_values(G + ".bin", packed);
    // These lines are empty or hold only a carriage return, so the file opens but yields no ID,
    // which has its own message.
    testutil::write_file(G + ".id", "\n\r\n\n");
    EXPECT_EQ(thrown_message([&] { read_kinship_auto(std::cerr, G + ".bin"); }), "No IDs found in: " + G + ".id");
    EXPECT_EQ(thrown_message([&] { read_id_file_or_throw(G + ".missing"); }), "Cannot open ID file: " + G + ".missing");
}

// 300,000 IDs announce a 360 GB double matrix: the size check must refuse the tiny
// .bin before anything is allocated (under the sanitizers an attempt would abort).
TEST(KinshipRead, SizeCheckedBeforeAllocating) {
    testutil::TempDir dir;
    kintest::write_ids(dir.file("huge.id"), kintest::numbered_ids(300000));
    kintest::write_bin_values(dir.file("huge.bin"), {1.0f, 2.0f, 3.0f});
    Silence quiet;
    // The needed size is 300000 * 300001 / 2 * 4 = 180000600000 bytes, which does not fit in 32
    // bits, so the count has to be worked out in a wider type. The one-ID request must fail in the
    // same way.
    const std::string message = "Binary file size mismatch! (" + dir.file("huge.bin") + " holds 12 bytes; the 300000 IDs of " +
                                dir.file("huge.id") + " need 180000600000 bytes)";
    EXPECT_EQ(thrown_message([&] { read_kinship_auto(std::cerr, dir.file("huge")); }), message);
    EXPECT_EQ(thrown_message([&] { read_kinship_auto_float(std::cerr, dir.file("huge"), {"id7"}); }), message);
}

TEST(KinshipRead, NonFiniteValueIsRefusedNamingThePair) {
    testutil::TempDir dir;
    const std::vector<std::string> ids = {"A", "B", "C"};
    Silence quiet;
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        Eigen::MatrixXf K = kintest::distinct_symmetric(3);
        // Both mirror elements are set to keep K symmetric, although the file stores the pair
        // once.
        K(2, 1) = K(1, 2) = bad;
        kintest::write_pair(dir.file("G"), K, ids);
        // The pair is named by its place in the stored lower triangle, row C before column B. The
        // request B, C below puts them the other way round and still expects the same text.
        const std::string message = "Kinship value of C and B in " + dir.file("G.bin") + " is not a finite number";
        EXPECT_EQ(thrown_message([&] { read_kinship_auto(std::cerr, dir.file("G")); }), message);
        EXPECT_EQ(thrown_message([&] { read_kinship_auto_float(std::cerr, dir.file("G"), {"B", "C"}); }), message);
        // A subset that leaves the pair out does not meet the value.
        EXPECT_EQ(read_kinship_auto(std::cerr, dir.file("G"), {"A", "C"}).first.rows(), 2);
    }
}

TEST(KinshipRead, IdFileLineRules) {
    testutil::TempDir dir;
    // A trailing carriage return is dropped and lines left empty are skipped, but spaces belong to
    // the ID: " B  b" keeps its leading and its double space.
    testutil::write_file(dir.file("G.id"), "A\r\n\r\n B  b\r\n\nC\n\n");
    EXPECT_EQ(read_id_file_or_throw(dir.file("G.id")), (std::vector<std::string>{"A", " B  b", "C"}));
}

// A pair that cannot be one matrix of distinct individuals is refused by every
// reader, naming the file and what is wrong: an ID listed twice (records would take
// another animal's row), a .bin that is a size off, a .bin that cannot be read
// while its .id can (not a missing ID file). All are input errors (status 1).
TEST(KinshipRead, InconsistentPairsAreRefusedNamingTheFile) {
    testutil::TempDir dir;
    const std::string G = dir.file("G");
    const Eigen::MatrixXf K = kintest::distinct_symmetric(3);
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string path;     // as given to the readers
        std::string message;  // from every reader, full and subset
        bool ids_reader_too;  // false: the IDs alone are read without meeting the fault
    };
    const auto pair_with_ids = [&](std::vector<std::string> ids) {
        // The ID list is captured by value because the returned function runs after the parameter
        // is gone. K and G are locals of the test and outlive the cases, so references are enough
        // for them.
        return [&K, &G, ids] {
            // One case leaves a directory at G.bin, which could not be opened for writing.
            // remove_all clears a file or a directory, and accepts a missing path, so the cases
            // can run in any order.
            testutil::fs::remove_all(G + ".bin");
            kintest::write_pair(G, K, ids);
        };
    };
    // ID numbers in the messages count from 1, so A, B, A gives ID 1 and ID 3. A repeat is refused
    // even when the request does not name it: the reader asked for C alone meets the same error.
    const std::vector<Case> cases = {
        {"repeated ID", pair_with_ids({"A", "B", "A"}), G, "ID file " + G + ".id lists ID A twice (ID 1 and ID 3)", true},
        {"repeated ID, .bin named", pair_with_ids({"C", "B", "B"}), G + ".bin",
         "ID file " + G + ".id lists ID B twice (ID 2 and ID 3)", true},
        {"bytes after the matrix",
         [&] {
             pair_with_ids({"A", "B", "C"})();
             // Eight zero bytes are two more floats, which makes 24 + 8 = 32 bytes. The ID reader
             // does not check the size, so it is left out of this case.
             testutil::write_file(G + ".bin", testutil::read_file(G + ".bin") + std::string(8, '\0'));
         },
         G, "Binary file size mismatch! (" + G + ".bin holds 32 bytes; the 3 IDs of " + G + ".id need 24 bytes)", false},
        {"unreadable .bin beside a readable .id",
         [&] {
             pair_with_ids({"A", "B", "C"})();
             testutil::fs::remove(G + ".bin");
             // A directory in place of the .bin exists but cannot be read as a file, and this does
             // not depend on file permissions. The ID reader is expected to fail here too,
             // although the .id itself is readable.
             testutil::fs::create_directory(G + ".bin");
         },
         G, "Cannot open binary file: " + G + ".bin", true},
    };
    Silence quiet;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        // The list is rebuilt for each case because its functions refer to c. The ID reader has to
        // stay at index 3, which the skip below relies on.
        const std::vector<std::function<void()>> readers = {
            [&] { read_kinship_auto(std::cerr, c.path); },
            [&] { read_kinship_auto(std::cerr, c.path, {"B", "C"}); },
            [&] { read_kinship_auto_float(std::cerr, c.path, {"C"}); },
            [&] { read_kinship_ids_auto(std::cerr, c.path); },
        };
        for (std::size_t r = 0; r < readers.size(); ++r) {
            if (r == 3 && !c.ids_reader_too) continue;
            // The specific handler stands first so that the general one sees only other exception
            // types and reports them as failures. ADD_FAILURE does not end the test, so the
            // remaining readers and cases still run.
            try {
                readers[r]();
                ADD_FAILURE() << "reader " << r << " accepted";
            } catch (const FatalInputError& e) {
                EXPECT_EQ(std::string(e.what()), c.message) << "reader " << r;
            } catch (const std::exception& e) {
                ADD_FAILURE() << "reader " << r << " threw a non-input error: " << e.what();
            }
        }
    }
}

}  // namespace

}  // namespace quennix
