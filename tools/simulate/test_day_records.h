#pragma once
// Test-day records (yields along the lactation): every animal carries
// genetic Legendre coefficients of the lactation curve, drawn down the
// pedigree from a known covariance Ka (parent average plus Mendelian
// sampling, inbreeding ignored); the last --test-day-cows animals are cows,
// each with a permanent-environment curve from Kpe and --test-day-min-records
// to --test-day-max-records test days at DIM 5 to 305, a herd-test-date (HTD)
// level with an effect of its own and a residual whose variance depends on
// the DIM class (breaks 60 and 200). A stream of its own, so the other files
// keep their bytes.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "options.h"
#include "pedigree_sim.h"

namespace qsim {

using Coefficients = std::array<double, 3>;  // Legendre order 2 on DIM 5..305
using Covariance3 = std::array<Coefficients, 3>;

struct TestDayTruth {
    Covariance3 Ka{}, Kpe{};
    std::array<double, 3> class_variance{};  // DIM <= 60, 60 < DIM <= 200, DIM > 200
};

// Ka and Kpe of fixed shapes scaled by --sigma-a2 and --sigma-pe2 (half of
// --sigma-a2 when not given); class variances around sigma_a2 (1 - h2) / h2.
TestDayTruth test_day_truth(const SimOptions& opts);

struct TestDayRecord {
    std::int64_t animal = 0;
    std::int32_t dim = 0;
    std::string htd;
    double value = 0.0;
};

struct TestDayRecords {
    TestDayTruth truth;
    std::vector<Coefficients> genetic;  // one per animal
    std::vector<Coefficients> pe;       // one per animal (zero for animals without records)
    std::vector<TestDayRecord> records;
};

TestDayRecords simulate_test_day_records(const SimOptions& opts, const Population& pop);

// PREFIX.testday.txt: ID, yield, DIM, HTD; PREFIX.testday_truth.txt: Ka, Kpe
// and the class variances in comment lines, then each animal's genetic and
// permanent-environment coefficients.
void write_test_day_records(const std::string& prefix, const Population& pop, const TestDayRecords& td);

}  // namespace qsim
