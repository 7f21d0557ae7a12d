// What the kernel build tells the breeder: the log lines of a run and the
// automatic block size.
#include <cblas.h>
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <string>
#include <vector>

#include "genotype/genomic_kernel.h"
#include "genotype/plink_fixture.h"
#include "test_util.h"

namespace quennix {

namespace {

// Runs kernel builds on small generated PLINK sets, sends each run's log to a temporary file and
// compares the lines read back with expected text; the last test calls the block size calculation
// directly. The first test compares whole logs line by line, while the two after it look for
// single lines through run_log_lines and has_line. OpenMP and OpenBLAS thread counts belong to the
// whole process, so a build must leave them as it found them. A log is closed before it is read.
TEST(KinshipLog, RunLinesInOrder) {
    testutil::TempDir dir;
    const std::string prefix = dir.file("geno");
    testutil::write_plink_set(prefix, testutil::genotypes_with_degenerate_variants(23, 150, 5));
    struct Case {
        int kernel, method;
        double lambda;
        int block, threads, accum;
        std::vector<std::string> lines;  // a line ending in '*' is matched as a prefix
    };
    // The figures follow from 23 samples and 150 variants. A variant takes 6 bytes, so the BED
    // file has 3 + 150 * 6 = 903 bytes, or 8.40984e-07 GiB, and a 23 x 23 float matrix takes 2116
    // bytes. Blocks of 7 give 22 blocks, the last holding 3 variants, and progress is expected for
    // blocks 1, 21 and 22 alone. The automatic size rounds 150 down to 128, and a requested 200 is
    // cut to 150.
    const std::vector<Case> cases = {
        {1, 31, 1.0, 7, 2, BLAS_ACCUM_AUTO,
         {"Genotype file contains 23 individuals with 150 markers.", "Using block_size=7 (USER)",
          "BLAS threads(auto)=*", "=== Stream Kinship calculation ===", "Individual number: 23", "Marker number: 150",
          "Block size: 7", "Threads: 2",
          "Method: 31 (Cosine-normalized Allele-frequency weighted additive GRM; base=1)", "Lambda: 1",
          "BED size: 8.40984e-07 GiB; I/O backend: block-read", "Block size forced by user: 7",
          "Start split blocks (22 blocks)...", "Using block_size=7", "BLAS accumulation: sgemm (auto)",
          "Using Fendro-style fast additive BED path: block LUT MAF + direct centered float decode",
          "Computing block 1/22 (SNP 0-7)", "Computing block 21/22 (SNP 140-147)",
          "Computing block 22/22 (SNP 147-150)", "Time breakdown: decode=*",
          "Applying cosine normalization to kinship matrix...", "=== Finished ===", "Total time: *",
          "Peak Memory Estimation: 2.116e-06 GB"}},
        {2, 30, 0.5, 0, 3, BLAS_ACCUM_SSYRK,
         {"Genotype file contains 23 individuals with 150 markers.", "Using block_size=128 (AUTO)",
          "BLAS threads(auto)=*", "=== Stream Kinship calculation ===", "Individual number: 23", "Marker number: 150",
          "Block size: 128", "Threads: 3", "Method: 30 (Vitezica dominance GRM; cosine-normalized, base=1)",
          "BED size: *", "Block size forced by user: 128", "Start split blocks (2 blocks)...", "Using block_size=128",
          "BLAS accumulation: ssyrk", "Computing block 1/2 (SNP 0-128)", "Computing block 2/2 (SNP 128-150)",
          "Time breakdown: decode=*", "Final dominance normalization (total_weight = *",
          "Applying cosine normalization to kinship matrix...", "=== Finished ===", "Total time: *",
          "Peak Memory Estimation: *"}},
        {1, 2, 0.5, 200, 1, BLAS_ACCUM_SGEMM,
         {"Genotype file contains 23 individuals with 150 markers.", "Using block_size=150 (USER)",
          "BLAS threads(auto)=*", "=== Stream Kinship calculation ===", "Individual number: 23", "Marker number: 150",
          "Block size: 150", "Threads: 1", "Method: 2 (Empirical-variance weighted additive GRM)", "Lambda: 0.5",
          "BED size: *", "Block size forced by user: 150", "Start split blocks (1 blocks)...", "Using block_size=150",
          "BLAS accumulation: sgemm", "Computing block 1/1 (SNP 0-150)", "Time breakdown: decode=*",
          "Additive diagonal standardization...", "=== Finished ===", "Total time: *", "Peak Memory Estimation: *"}},
    };
    for (const Case& c : cases) {
        // The cases share one log path, so the line count below holds only if a new Logger starts
        // the file afresh instead of appending to it.
        const std::string log_path = dir.file("run.log");
        {
            Logger logger(log_path);
            StreamKinshipConfig config;
            config.block_size = c.block;
            config.threads = c.threads;
            config.blas_accum = c.accum;
            std::vector<std::string> ids;
            const int omp_before = omp_get_max_threads(), blas_before = openblas_get_num_threads();
            const int dynamic_before = omp_get_dynamic();
            compute_kernel_from_plink(prefix, config, logger, c.method, c.lambda, c.kernel, ids);
            // The build's own thread count never leaks into the process.
            EXPECT_EQ(omp_get_max_threads(), omp_before) << c.method;
            EXPECT_EQ(openblas_get_num_threads(), blas_before) << c.method;
            EXPECT_EQ(omp_get_dynamic(), dynamic_before) << c.method;
            logger.close();
        }
        const std::vector<std::string> got = testutil::read_lines(log_path);
        // This must be fatal: the loop below indexes c.lines by positions in got, and a longer log
        // would run past its end. It also skips the remaining cases.
        ASSERT_EQ(got.size(), c.lines.size()) << "method " << c.method << ":\n" << testutil::read_file(log_path);
        for (std::size_t i = 0; i < got.size(); ++i) {
            const std::string& want = c.lines[i];
            if (want.back() == '*') {
                // Timings and other varying values are cut off by the prefix match: "Total time:
                // *" compares 12 characters. A log line shorter than the prefix fails the
                // comparison and does not throw.
                EXPECT_EQ(got[i].substr(0, want.size() - 1), want.substr(0, want.size() - 1)) << "line " << i;
            } else {
                EXPECT_EQ(got[i], want) << "line " << i;
            }
        }
    }
}

// The log lines of one additive VanRaden build.
std::vector<std::string> run_log_lines(const std::string& prefix, int block, int threads, int accum,
                                       int blas_threads = 1) {
    testutil::TempDir logdir;
    const std::string log_path = logdir.file("run.log");
    {
        Logger logger(log_path);
        StreamKinshipConfig config;
        config.block_size = block;
        config.threads = threads;
        config.blas_accum = accum;
        config.blas_threads = blas_threads;
        std::vector<std::string> ids;
        compute_kernel_from_plink(prefix, config, logger, 0, 1.0, 1, ids);
        logger.close();
    }
    return testutil::read_lines(log_path);
}

// The whole line has to match, so "Threads: 1" is not found in a log that says "Threads: 16".
bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Automatic accumulation: sgemm up to 4000 samples, ssyrk above; either runs on
// the BLAS threads the driver set, which the build reports and leaves as it found.
TEST(KinshipLog, AutomaticBlasRoutineSwitchesAbove4000Samples) {
    testutil::TempDir dir;
    struct Case {
        std::int64_t n;
        int accum;
        const char* routine;
        const char* blas_threads;
    };
    const int before = openblas_get_num_threads();
    // The setting is process-wide, so the old count is kept in before and put back after the loop.
    // The checks in between are EXPECTs, which let a failing case still reach that reset.
    openblas_set_num_threads(3);  // as the driver does for --threads 3
    const std::vector<Case> cases = {
        {4000, BLAS_ACCUM_AUTO, "BLAS accumulation: sgemm (auto)", "BLAS threads(auto)=3"},
        {4001, BLAS_ACCUM_AUTO, "BLAS accumulation: ssyrk (auto)", "BLAS threads(auto)=3"},
        {4000, BLAS_ACCUM_SSYRK, "BLAS accumulation: ssyrk", "BLAS threads(auto)=3"},
        {4001, BLAS_ACCUM_SGEMM, "BLAS accumulation: sgemm", "BLAS threads(auto)=3"},
    };
    for (const Case& c : cases) {
        const std::string prefix = dir.file("n" + std::to_string(c.n));
        // Two cases share each sample count, so the set is written once per n and reused by the
        // second.
        if (!testutil::fs::exists(prefix + ".bed")) {
            testutil::write_plink_set(prefix, testutil::random_genotypes(c.n, 2, 0.0, 3));
        }
        // Eight build threads against three BLAS threads keep the two counts apart: a build that
        // reported or left behind its own count would show 8.
        const std::vector<std::string> lines = run_log_lines(prefix, 0, 8, c.accum, 3);
        EXPECT_TRUE(has_line(lines, c.routine)) << c.n << " " << c.routine;
        EXPECT_TRUE(has_line(lines, c.blas_threads)) << c.n << " " << c.blas_threads;
        EXPECT_EQ(openblas_get_num_threads(), 3) << c.n;
    }
    openblas_set_num_threads(before);
}

// More than 16 threads with an automatic block size under 512 variants: the
// decoding runs with 16, whatever --block-size says.
TEST(KinshipLog, ThreadCapForSmallAutomaticBlocks) {
    testutil::TempDir dir;
    struct Case {
        std::int64_t m;
        int block, threads;
        const char* threads_line;
    };
    // The cap depends on the automatic size: 300 variants round down to 256, under 512, so 32
    // threads become 16, while 600 round down to 576 and keep all 17. Sixteen threads are already
    // at the cap and stay.
    const std::vector<Case> cases = {
        {300, 0, 32, "Threads: 16"},    // automatic block 256
        {300, 100, 32, "Threads: 16"},  // the user's block size does not lift the cap
        {300, 0, 16, "Threads: 16"},
        {600, 0, 17, "Threads: 17"},    // automatic block 576
    };
    for (const Case& c : cases) {
        const std::string prefix = dir.file("m" + std::to_string(c.m));
        if (!testutil::fs::exists(prefix + ".bed")) {
            testutil::write_plink_set(prefix, testutil::random_genotypes(9, c.m, 0.0, 4));
        }
        const std::vector<std::string> lines = run_log_lines(prefix, c.block, c.threads, BLAS_ACCUM_AUTO);
        EXPECT_TRUE(has_line(lines, c.threads_line)) << "m " << c.m << " threads " << c.threads;
    }
}

TEST(KinshipBlockSize, AutomaticSizeFollowsSampleAndVariantCounts) {
    struct Case {
        std::uint64_t n, m;
        std::int64_t expected;
    };
    // Worked sizes, at 4 bytes a float: 192 MiB is 50331648 floats, over 20000 samples 2516,
    // rounded down to 39 * 64 = 2496. 512 MiB is 134217728 floats, over 5000 samples 26843,
    // rounded down to 419 * 64 = 26816. With 300000 samples the 192 MiB budget gives only 167
    // variants, so the floor of 256 applies. A file of 40 variants is below one multiple of 64 and
    // keeps its own count.
    const std::vector<Case> cases = {
        {1000, 50000, 49984},      // whole file in one block, rounded down to a multiple of 64
        {20000, 600000, 2496},     // about 192 MiB of floats per block
        {5000, 2000000, 26816},    // few samples, very many variants: about 512 MiB
        {100, 10000000, 65536},    // capped
        {300000, 1000, 256},       // at least 256 variants
        {300000, 200, 192},        // ... unless the file has fewer
        {23, 100, 64},
        {23, 40, 40},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(detail::automatic_block_size(c.n, c.m), c.expected) << "n " << c.n << " m " << c.m;
    }
}

}  // namespace

}  // namespace quennix
