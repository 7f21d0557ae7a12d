// Seeded damage of a valid phenotype table against the dense phenotype reader:
// each mutant ends in a result or a clean error, never a crash, a hang or a
// sanitizer report.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <unordered_set>

#include "mutation.h"
#include "phenotype/dense_phenotype.h"
#include "test_util.h"

namespace quennix {

namespace {

TEST(PhenotypeMutation, DenseReaderEndsCleanly) {
    const std::string table =
        "id\ttrait\therd\tweight\n"
        "a1\t10.5\tH1\t300\n"
        "a2\t11.0\tH1\t310\n"
        "a3\tNA\tH2\t305\n"
        "a4\t9.75\tH2\t-9\n"
        "a5\t12.25\tH3\t320.5\n"
        "a6\t8.0\tH3\t299\n";
    const std::unordered_set<std::string> ids = {"a1", "a2", "a3", "a4", "a5", "a6"};
    testutil::TempDir dir;
    const std::string path = dir.file("p.txt");
    // The reader reports skipped lines on the console; the mutants would flood it.
    std::ostringstream quiet_out, quiet_err;
    std::streambuf* out = std::cout.rdbuf(quiet_out.rdbuf());
    std::streambuf* err = std::cerr.rdbuf(quiet_err.rdbuf());
    int read = 0;
    const int errors = testutil::run_mutants(
        testutil::mutant_count(2000), 51,
        [&](testutil::MutationRng& rng) { testutil::write_file(path, testutil::mutate(table, rng)); },
        [&] {
            const DensePhenotype p = readPhenotype(path, 1, {2}, {3}, ids, false, ConsoleStreams{std::cout, std::cerr});
            const Eigen::MatrixXd& y = std::get<0>(p);
            ASSERT_EQ(y.rows(), static_cast<Eigen::Index>(std::get<3>(p).size()));
            ASSERT_TRUE(y.allFinite());
            ++read;
            quiet_out.str("");
            quiet_err.str("");
        });
    std::cout.rdbuf(out);
    std::cerr.rdbuf(err);
    EXPECT_GT(read, 0);
    EXPECT_GT(errors, 0);
}

}  // namespace

}  // namespace quennix
