#pragma once
// The dense random-regression test-day run (--reml --test-day --rr-order):
// Legendre curves of days in milk for the genetic and permanent-environment
// effects, residual variances by DIM class, fitted by exact-AI REML on
// record-level matrices, with its result file and iteration trace.
#include <Eigen/Dense>

#include <cstdint>
#include <string>

#include "app/modes.h"

namespace quennix {

int run_dense_test_day_rr_mode(const RunOptions& options, Logger& log);

// Bytes the exact fit holds at its peak: three n x n double matrices (the
// record kinship, V with its factor, and P while the score is formed) and the
// N x N kinship, all in double (computed in double, so no product overflows).
// The PCG-SLQ engine's exact steps read the kinship through the records' rows
// and need two n x n matrices (`n_square` 2). A float32 kinship widened to
// double after the search (`widens_float_kinship`) is held in both precisions
// for that moment, 12 N^2 bytes before any n x n matrix exists; the float copy
// is released then.
double dense_test_day_rr_peak_bytes(std::int64_t n_records, std::int64_t n_kinship_ids, int n_square = 3,
                                    bool widens_float_kinship = false);

// Throws std::runtime_error naming the estimate and `physical_bytes`, and
// suggesting --MME, when the estimate exceeds them (a zero physical size,
// unknown, refuses nothing).
void require_test_day_rr_memory(std::int64_t n_records, std::int64_t n_kinship_ids, double physical_bytes,
                                int n_square = 3, bool widens_float_kinship = false);

// "⚠️  Dense RR-TDM is record-level ..." lines for n >= 4000 records, else "".
std::string dense_test_day_rr_size_warning(std::int64_t n_records);
// The PCG-SLQ engine's "⚠️  Dense RR-TDM PCG-SLQ avoids explicit V/P ..."
// lines for n >= 4000 records, else "".
std::string pcg_slq_test_day_rr_size_notes(std::int64_t n_records, std::int64_t n_animals);

}  // namespace quennix
