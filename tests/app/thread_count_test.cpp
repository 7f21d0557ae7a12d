// The same input gives the same output bytes for any --threads: the genomic
// kernels and their products, A, the A-inverse and the H-inverse, each run with
// 1, 2 and 8 threads; H agrees to its last bits. The sizes are large enough that
// the kernel products and the factorisations split their work among threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "genotype/plink_fixture.h"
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

// The dense H goes through multithreaded LAPACK and BLAS calls whose split among
// threads changes the rounding: the same IDs, values within a few units in the
// last place of the largest entry.
TEST_F(ThreadCount, SingleStepMatricesAgree) {
    const auto H = outputs({"--kinship", "--pedigree", "ped.txt", "--bedfile", "geno"}, "H", {".bin", ".id"});
    const auto floats = [](const std::string& bytes) {
        std::vector<float> values(bytes.size() / sizeof(float));
        std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
        return values;
    };
    const std::vector<float> one = floats(H[0][0]);
    ASSERT_FALSE(one.empty());
    float largest = 0.0f;
    for (const float v : one) largest = std::max(largest, std::abs(v));
    for (std::size_t run = 1; run < H.size(); ++run) {
        EXPECT_EQ(H[run][1], H[0][1]) << "IDs of run " << run;
        const std::vector<float> other = floats(H[run][0]);
        ASSERT_EQ(other.size(), one.size());
        for (std::size_t k = 0; k < one.size(); ++k)
            ASSERT_LE(std::abs(other[k] - one[k]), 1e-6f * largest) << "run " << run << " value " << k;
    }
    expect_identical(outputs({"--kinship", "--pedigree", "ped.txt", "--bedfile", "geno", "--Hinv"}, "Hi",
                             {".inv.bin", ".inv.id"}),
                     {".inv.bin", ".inv.id"});
}

}  // namespace

}  // namespace quennix
