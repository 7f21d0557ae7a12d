// OpenBLAS runs on OpenMP's threads, and the single-thread holder gives the
// replaced thread count to the teams opened while it holds.
#include "numerics/single_threaded_blas.h"

#include <gtest/gtest.h>

#include <cblas.h>
#include <dlfcn.h>
#include <omp.h>

#include <string>
#include <utility>

namespace quennix {
namespace {

// The file of the library that defines a symbol as the program sees it.
std::string defining_library(const char* symbol) {
    void* address = dlsym(RTLD_DEFAULT, symbol);
    Dl_info info{};
    if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) return "";
    return info.dli_fname;
}

TEST(OpenBlasBuild, BlasAndLapackRunOnTheOpenMPBuild) {
    EXPECT_EQ(openblas_get_parallel(), OPENBLAS_OPENMP);
    // CHOLMOD calls the Fortran names; they must come from the same build.
    for (const char* symbol : {"dgemm_", "dsyrk_", "dpotrf_", "cblas_sgemm"})
        EXPECT_NE(defining_library(symbol).find("openblas-openmp"), std::string::npos) << symbol;
}

TEST(SingleThreadedBlas, HoldsOneThreadAndHandsTheRunCountToTeams) {
    const int before = omp_get_max_threads();
    omp_set_num_threads(3);
    EXPECT_EQ(openmp_team_threads(), 3);
    {
        const SingleThreadedBlas outer;
        EXPECT_EQ(omp_get_max_threads(), 1);  // the count OpenBLAS follows
        EXPECT_EQ(openmp_team_threads(), 3);
        {
            const SingleThreadedBlas inner;
            EXPECT_EQ(openmp_team_threads(), 3);
        }
        EXPECT_EQ(omp_get_max_threads(), 1);
        int team = 0;
#pragma omp parallel num_threads(openmp_team_threads())
        {
#pragma omp single
            team = omp_get_num_threads();
        }
        EXPECT_EQ(team, 3);
    }
    EXPECT_EQ(omp_get_max_threads(), 3);
    EXPECT_EQ(openmp_team_threads(), 3);
    omp_set_num_threads(before);
}

TEST(PhaseThreads, SetsThePhasesCountForOpenMPAndBlasAndGivesTheOldOneBack) {
    const int before = omp_get_max_threads();
    omp_set_num_threads(6);
    {
        PhaseThreads phase(2);
        EXPECT_EQ(phase.threads(), 2);
        EXPECT_EQ(phase.replaced(), 6);
        EXPECT_EQ(omp_get_max_threads(), 2);
        EXPECT_EQ(openblas_get_num_threads(), 2);
        {
            // A single-threaded stretch inside the phase gives its teams the phase's count.
            const SingleThreadedBlas tiles;
            EXPECT_EQ(openmp_team_threads(), 2);
            const PhaseThreads ignored(5);  // under the holder nothing changes
            EXPECT_EQ(ignored.threads(), 1);
            EXPECT_EQ(omp_get_max_threads(), 1);
        }
        EXPECT_EQ(omp_get_max_threads(), 2);
        // Moved, the count comes back once, when the new holder ends.
        {
            const PhaseThreads moved(std::move(phase));
            EXPECT_EQ(moved.threads(), 2);
        }
        EXPECT_EQ(omp_get_max_threads(), 6);
        EXPECT_EQ(openblas_get_num_threads(), 6);
    }
    EXPECT_EQ(omp_get_max_threads(), 6);
    // Zero or fewer threads asked for is one.
    {
        const PhaseThreads phase(0);
        EXPECT_EQ(omp_get_max_threads(), 1);
    }
    // A fit measures nothing when told not to, and never exceeds the count.
    {
        const PhaseThreads small = threads_for_busy_machine(false);
        EXPECT_EQ(small.threads(), 6);
        const PhaseThreads measured = threads_for_busy_machine(true);
        EXPECT_GE(measured.threads(), 1);
        EXPECT_LE(measured.threads(), 6);
    }
    EXPECT_EQ(omp_get_max_threads(), 6);
    omp_set_num_threads(before);
}

}  // namespace
}  // namespace quennix
