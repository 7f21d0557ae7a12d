// Seeded damage of valid files against every genotype and relationship-matrix
// reader: each mutant must end in a result or a clean error, never a crash, a
// hang or a sanitizer report. The sanitizer build runs the same mutants.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "core/run_log.h"
#include "genotype/genomic_kernel.h"
#include "genotype/kinship_files.h"
#include "genotype/kinship_read.h"
#include "genotype/plink_fixture.h"
#include "genotype/qc_input.h"
#include "mutation.h"
#include "test_util.h"

namespace quennix {

namespace {

using testutil::MutationRng;

constexpr int MUTANTS = testutil::mutant_count(2000);

// The time a mutant may take at most: a reader that loops or waits fails here.
class Deadline {
public:
    Deadline() : start_(std::chrono::steady_clock::now()) {}
    double seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

private:
    std::chrono::steady_clock::time_point start_;
};

class ReaderMutation : public ::testing::Test {
protected:
    testutil::TempDir dir;
    std::string file(const std::string& name) const { return dir.file(name); }
};

TEST_F(ReaderMutation, PlinkSetReadersEndCleanly) {
    testutil::write_plink_set(file("good"), testutil::random_genotypes(9, 7, 0.1, 11));
    const std::string good[3] = {testutil::read_file(file("good.bed")), testutil::read_file(file("good.bim")),
                                 testutil::read_file(file("good.fam"))};
    const char* ext[3] = {".bed", ".bim", ".fam"};
    const std::string prefix = file("m");
    int accepted = 0;
    const Deadline clock;
    const int errors = testutil::run_mutants(
        MUTANTS, 2024,
        [&](MutationRng& rng) {
            const std::size_t target = rng.below(3);
            for (std::size_t f = 0; f < 3; ++f)
                testutil::write_file(prefix + ext[f], f == target ? testutil::mutate(good[f], rng) : good[f]);
        },
        [&] {
            const auto bim = read_qc_bim_records(prefix);
            const auto fam = read_qc_fam_records(prefix);
            const QCBedData bed = load_qc_bed_data(prefix, fam.size(), bim.size());
            // An accepted set is self-consistent: its image holds every row it announces.
            ASSERT_EQ(bed.raw.size(), 3 + bim.size() * ((fam.size() + 3) / 4));
            ++accepted;
        });
    EXPECT_GT(errors, MUTANTS / 10);  // most damage is caught
    EXPECT_GT(accepted, 0);           // and harmless edits still read
    EXPECT_LT(clock.seconds(), 120.0);
}

TEST_F(ReaderMutation, KernelBuildFromDamagedSetsEndsCleanly) {
    testutil::write_plink_set(file("good"), testutil::random_genotypes(8, 6, 0.1, 12));
    const std::string good[3] = {testutil::read_file(file("good.bed")), testutil::read_file(file("good.bim")),
                                 testutil::read_file(file("good.fam"))};
    const char* ext[3] = {".bed", ".bim", ".fam"};
    const std::string prefix = file("k");
    Logger log(file("k.log"));
    testutil::run_mutants(
        MUTANTS / 4, 77,
        [&](MutationRng& rng) {
            const std::size_t target = rng.below(3);
            for (std::size_t f = 0; f < 3; ++f)
                testutil::write_file(prefix + ext[f], f == target ? testutil::mutate(good[f], rng) : good[f]);
        },
        [&] {
            std::vector<std::string> ids;
            const Eigen::MatrixXf K = compute_kernel_from_plink(prefix, StreamKinshipConfig{}, log, 0, 1.0, 1, ids);
            ASSERT_EQ(K.rows(), static_cast<Eigen::Index>(ids.size()));
            ASSERT_TRUE(K.allFinite());
        });
}

TEST_F(ReaderMutation, KinshipBinaryPairAndTextReadersEndCleanly) {
    Eigen::MatrixXf K(4, 4);
    K << 1.0f, 0.1f, 0.2f, 0.3f, 0.1f, 1.1f, 0.4f, 0.5f, 0.2f, 0.4f, 0.9f, 0.6f, 0.3f, 0.5f, 0.6f, 1.2f;
    const std::vector<std::string> ids = {"a", "b", "c", "d"};
    WriteGRMBin(file("good"), K, ids, std::cout);
    write_kinship_matrix(K, ids, file("good.txt"));
    const std::string good_bin = testutil::read_file(file("good.bin"));
    const std::string good_id = testutil::read_file(file("good.id"));
    const std::string good_txt = testutil::read_file(file("good.txt"));

    // The binary pair, read whole, by ID subset and in single precision.
    testutil::run_mutants(
        MUTANTS, 5,
        [&](MutationRng& rng) {
            const bool bin = rng.below(2) == 0;
            testutil::write_file(file("p.bin"), bin ? testutil::mutate(good_bin, rng) : good_bin);
            testutil::write_file(file("p.id"), bin ? good_id : testutil::mutate(good_id, rng));
        },
        [&] {
            const KinshipWithIds whole = read_kinship_auto(std::cerr, file("p"), {}, false);
            ASSERT_EQ(whole.first.rows(), static_cast<Eigen::Index>(whole.second.size()));
            const KinshipWithIdsF part = read_kinship_auto_float(std::cerr, file("p"), {"c", "a"});
            ASSERT_LE(part.first.rows(), 2);
            read_kinship_ids_auto(std::cerr, file("p"));
        });
    // The text table. Its reader ends a run with FatalInputError, a std::exception too.
    testutil::run_mutants(
        MUTANTS, 6, [&](MutationRng& rng) { testutil::write_file(file("t.txt"), testutil::mutate(good_txt, rng)); },
        [&] {
            const KinshipWithIds whole = read_kinship_auto(std::cerr, file("t.txt"), {}, false);
            ASSERT_EQ(whole.first.rows(), static_cast<Eigen::Index>(whole.second.size()));
            read_kinship_auto(std::cerr, file("t.txt"), {"b", "d"}, false);
        });
}

}  // namespace

}  // namespace quennix
