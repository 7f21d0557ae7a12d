// A run killed at any moment never leaves an output set that a reader accepts but
// that differs from the output of a complete run: the files of a set appear
// together or not at all, and an older complete set stays until the new one is
// whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "genotype/plink_fixture.h"
#include "genotype/qc_input.h"
#include "test_util.h"

namespace quennix {

namespace {

// Starts quennix in `cwd` with its output thrown away, kills it after `delay`,
// and reaps it.
void run_and_kill(const std::vector<std::string>& args, const std::string& cwd, std::chrono::microseconds delay) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(127);
        if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(127);
        std::vector<char*> argv = {const_cast<char*>(QUENNIX_BIN)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(QUENNIX_BIN, argv.data());
        _exit(127);
    }
    std::this_thread::sleep_for(delay);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
}

bool exists(const std::string& path) { return testutil::fs::exists(path); }

class KilledRun : public ::testing::Test {
protected:
    void SetUp() override {
        testutil::write_plink_set(dir_.file("geno"), testutil::random_genotypes(400, 3000, 0.02, 8));
    }
    std::string file(const std::string& name) const { return dir_.file(name); }
    testutil::TempDir dir_;
};

TEST_F(KilledRun, KernelPairIsAbsentOrTheCompleteOne) {
    // The complete output, and how long a run takes.
    const std::vector<std::string> args = {"--kinship", "--bedfile", "geno", "--dom", "--out", "K"};
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(testutil::run_quennix(args, dir_.path().string()).status, 0);
    const auto full = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    const std::vector<std::string> suffixes = {".A.bin", ".A.id", ".D.bin", ".D.id"};
    std::vector<std::string> complete;
    for (const auto& s : suffixes) complete.push_back(testutil::read_file(file("K" + s)));

    // An older run's set under the prefix: a killed run must leave it whole or
    // replace it whole, never mix the two.
    std::uint64_t state = 99;
    for (int k = 0; k < 24; ++k) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const auto delay = std::chrono::microseconds(static_cast<std::int64_t>((state >> 33) % (full.count() + 1)));
        run_and_kill(args, dir_.path().string(), delay);
        for (const std::string kernel : {".A", ".D"}) {
            const bool bin = exists(file("K" + kernel + ".bin")), id = exists(file("K" + kernel + ".id"));
            if (!bin || !id) continue;  // a reader refuses a pair with a file missing
            const std::size_t at = kernel == ".A" ? 0 : 2;
            EXPECT_EQ(testutil::read_file(file("K" + kernel + ".bin")), complete[at]) << "kill " << k;
            EXPECT_EQ(testutil::read_file(file("K" + kernel + ".id")), complete[at + 1]) << "kill " << k;
        }
    }
}

TEST_F(KilledRun, QcSetIsAbsentOrTheCompleteOne) {
    const std::vector<std::string> args = {"--QC", "--bedfile", "geno", "--maf", "0.05", "--out", "q"};
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(testutil::run_quennix(args, dir_.path().string()).status, 0);
    const auto full = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    const std::string complete[3] = {testutil::read_file(file("q.bed")), testutil::read_file(file("q.bim")),
                                     testutil::read_file(file("q.fam"))};
    std::uint64_t state = 7;
    for (int k = 0; k < 24; ++k) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const auto delay = std::chrono::microseconds(static_cast<std::int64_t>((state >> 33) % (full.count() + 1)));
        run_and_kill(args, dir_.path().string(), delay);
        // Whatever the reader accepts is the complete set.
        try {
            const auto bim = read_qc_bim_records(file("q"));
            const auto fam = read_qc_fam_records(file("q"));
            load_qc_bed_data(file("q"), fam.size(), bim.size());
        } catch (const std::exception&) {
            continue;
        }
        EXPECT_EQ(testutil::read_file(file("q.bed")), complete[0]) << "kill " << k;
        EXPECT_EQ(testutil::read_file(file("q.bim")), complete[1]) << "kill " << k;
        EXPECT_EQ(testutil::read_file(file("q.fam")), complete[2]) << "kill " << k;
    }
}

}  // namespace

}  // namespace quennix
