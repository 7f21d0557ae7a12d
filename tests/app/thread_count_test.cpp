// The same input gives the same output bytes for any --threads: the genomic
// kernels and their products, A and the A-inverse, each run with 1, 2 and 8
// threads, and the dense prediction's breeding values with 1 and 3; H and the H-inverse agree to their last bits. The sizes are large enough that
// the kernel products and the factorisations split their work among threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "genotype/plink_fixture.h"
#include "reml_single/reml_fixture.h"
#include "test_util.h"

namespace quennix {

namespace {

constexpr int GENOTYPED = 300;

class ThreadCount : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new testutil::TempDir;
        testutil::write_plink_set(dir_->file("geno"), testutil::random_genotypes(GENOTYPED, 700, 0.02, 31));
        // 40 founders without genotypes; the first 100 genotyped animals descend
        // from them, the others from odd (sires) and even (dams) earlier ones.
        std::string ped = "id sire dam\n";
        for (int f = 1; f <= 40; ++f) ped += "f" + std::to_string(f) + " 0 0\n";
        for (int i = 0; i < GENOTYPED; ++i) {
            const std::string id = testutil::sample_id(i);
            if (i < 100) {
                ped += id + " f" + std::to_string(1 + i % 20) + " f" + std::to_string(21 + (i * 7) % 20) + "\n";
            } else {
                ped += id + " ind" + std::to_string(2 * (i % 50) + 1) + " ind" + std::to_string(2 * ((i * 3) % 50) + 2) +
                       "\n";
            }
        }
        testutil::write_file(dir_->file("ped.txt"), ped);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    // Runs `args` with each thread count under its own prefix; returns the files
    // named by `suffixes` for each run.
    static std::vector<std::vector<std::string>> outputs(std::vector<std::string> args, const std::string& prefix,
                                                         const std::vector<std::string>& suffixes) {
        std::vector<std::vector<std::string>> files;
        for (const char* threads : {"1", "2", "8"}) {
            std::vector<std::string> run = args;
            const std::string out = prefix + threads;
            for (const std::string& a : {std::string("--threads"), std::string(threads), std::string("--out"), out})
                run.push_back(a);
            const testutil::RunResult r = testutil::run_quennix(run, dir_->path().string());
            EXPECT_EQ(r.status, 0) << r.err;
            std::vector<std::string> contents;
            for (const std::string& s : suffixes) contents.push_back(testutil::read_file(dir_->file(out + s)));
            files.push_back(contents);
        }
        return files;
    }

    static void expect_identical(const std::vector<std::vector<std::string>>& files,
                                 const std::vector<std::string>& suffixes) {
        for (std::size_t s = 0; s < suffixes.size(); ++s) {
            ASSERT_FALSE(files[0][s].empty()) << suffixes[s];
            EXPECT_TRUE(files[1][s] == files[0][s]) << suffixes[s] << ": 2 threads differ from 1";
            EXPECT_TRUE(files[2][s] == files[0][s]) << suffixes[s] << ": 8 threads differ from 1";
        }
    }

    static testutil::TempDir* dir_;
};

testutil::TempDir* ThreadCount::dir_ = nullptr;

TEST_F(ThreadCount, GenomicKernelsAndTheirProductsHaveTheSameBytes) {
    const std::vector<std::string> suffixes = {".A.bin", ".A.id", ".D.bin", ".AA.bin", ".AD.bin", ".DD.bin"};
    expect_identical(outputs({"--kinship", "--bedfile", "geno", "--dom", "--epi-aa", "--epi-ad", "--epi-dd"}, "K",
                             suffixes),
                     suffixes);
    // The sgemm accumulation, the text table and a weighted method as well.
    const std::vector<std::string> text = {".bin", ".txt"};
    expect_identical(outputs({"--kinship", "--bedfile", "geno", "--blas-accum", "sgemm", "--also-text"}, "S", text),
                     text);
    expect_identical(outputs({"--kinship", "--bedfile", "geno", "--kin-method", "2", "--kin-lambda", "0.5"}, "W",
                             {".bin"}),
                     {".bin"});
}

TEST_F(ThreadCount, PedigreeMatricesHaveTheSameBytes) {
    expect_identical(outputs({"--kinship", "--pedigree", "ped.txt"}, "A", {".bin", ".id"}), {".bin", ".id"});
    expect_identical(outputs({"--kinship", "--pedigree", "ped.txt", "--Ainv"}, "Ai", {".inv.bin", ".inv.id"}),
                     {".inv.bin", ".inv.id"});
}

// The dense prediction on a float32 kernel of 1,800 animals: its products are cut
// into several tiles, run on more than one thread, and as one OpenBLAS call would
// be split among threads.
TEST(ThreadCountPrediction, DenseEbvFileHasTheSameBytes) {
    testutil::TempDir dir;
    const remltest::RemlData data = remltest::simulate(1800, 1, 0.3, 0.7, 43, 300);
    remltest::write_kinship_pair(dir.file("G"), data.K, data.ids);
    remltest::write_phenotypes(dir.file("p.txt"), data);
    std::vector<std::string> ebv;
    for (const char* threads : {"1", "3"}) {
        const std::string out = std::string("P") + threads;
        const testutil::RunResult r = testutil::run_quennix({"--predict", "--h2", "0.3", "--kin-file", "G", "--phefile",
                                                             "p.txt", "--phe-pos", "2", "--threads", threads, "--out",
                                                             out},
                                                            dir.path().string());
        ASSERT_EQ(r.status, 0) << r.err;
        ebv.push_back(testutil::read_file(dir.file(out + ".ebv.txt")));
    }
    ASSERT_GT(ebv[0].size(), 1800u * 4u);
    EXPECT_TRUE(ebv[1] == ebv[0]) << "3 threads differ from 1";
}

// Values of a file as floats: the whole file for a dense .bin, the value of each
// (row, column, value) entry after the count for a sparse .inv.bin, whose row and
// column words are kept apart in `positions`.
std::vector<float> stored_values(const std::string& bytes, bool sparse, std::vector<std::int32_t>& positions) {
    std::vector<std::int32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    std::vector<float> values;
    positions.clear();
    for (std::size_t k = 0; k < words.size(); ++k) {
        if (sparse && (k == 0 || k % 3 != 0)) {
            positions.push_back(words[k]);
            continue;
        }
        float v = 0.0f;
        std::memcpy(&v, &words[k], 4);
        values.push_back(v);
    }
    return values;
}

// The single-step matrices go through multithreaded LAPACK and BLAS calls whose
// split among threads changes the rounding: the same IDs and sparsity, values
// within a few units in the last place of the largest entry.
TEST_F(ThreadCount, SingleStepMatricesAgree) {
    const auto agree = [](const std::vector<std::vector<std::string>>& runs, bool sparse) {
        std::vector<std::int32_t> where_one, where_other;
        const std::vector<float> one = stored_values(runs[0][0], sparse, where_one);
        ASSERT_FALSE(one.empty());
        float largest = 0.0f;
        for (const float v : one) largest = std::max(largest, std::abs(v));
        for (std::size_t run = 1; run < runs.size(); ++run) {
            EXPECT_EQ(runs[run][1], runs[0][1]) << "IDs of run " << run;
            const std::vector<float> other = stored_values(runs[run][0], sparse, where_other);
            ASSERT_EQ(where_other, where_one) << "run " << run;
            ASSERT_EQ(other.size(), one.size());
            for (std::size_t k = 0; k < one.size(); ++k)
                ASSERT_LE(std::abs(other[k] - one[k]), 1e-6f * largest) << "run " << run << " value " << k;
        }
    };
    agree(outputs({"--kinship", "--pedigree", "ped.txt", "--bedfile", "geno"}, "H", {".bin", ".id"}), false);
    agree(outputs({"--kinship", "--pedigree", "ped.txt", "--bedfile", "geno", "--Hinv"}, "Hi", {".inv.bin", ".inv.id"}),
          true);
}

}  // namespace

}  // namespace quennix
