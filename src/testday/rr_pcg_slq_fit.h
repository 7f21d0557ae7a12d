#pragma once
// The matrix-free REML fit of the random-regression test-day model: the
// shared test-day loop on stochastic PCG-SLQ evaluations (the kinship among
// the animals with records only, never a record-level matrix), with the probe
// count growing while the score is lost in its Monte-Carlo error, an exact
// dense polish when the search stalls at the probe cap, and one exact dense
// evaluation at the returned theta, so the reported figures are exact.
#include <Eigen/Dense>

#include <cstdint>
#include <ostream>

#include "numerics/probe_dist.h"
#include "testday/dense_rr_fit.h"
#include "testday/rr_fit_loop.h"
#include "testday/rr_run_kinship.h"
#include "testday/test_day_data.h"

namespace quennix {

// The probe schedule of one fit: from f = max(5, floor) probes, grown to
// min(cap, max(m + 8, 2 m)) while 12 times the score's standard error exceeds
// its norm, up to cap = max(f, min(320, max(8 f, f + 96))).
struct TestDayRRProbeSchedule {
    int floor = 5;
    int cap = 136;
    int grown(int m, double score_norm, double score_se_max) const;
};
TestDayRRProbeSchedule test_day_rr_probe_schedule(int probe_floor);

// Iterations of the exact polish after a probe-cap plateau:
// min(12, max(4, max_iter / 8)).
int test_day_rr_polish_budget(int max_iter);

// K: the kinship in the order of the reader's ID list (float or double);
// the search gathers the m x m block of the animals with records in K's
// precision, the polish and the final evaluation widen K to double once and
// read it through the records' kinship rows (no n x n record kinship). The
// solves of each evaluation start from the previous evaluation's solutions.
template <typename KernelMatrix>
TestDayRRDenseFit fit_test_day_rr_dense_pcg_slq(const DenseTestDayRRData& data, const KernelMatrix& K, int max_iter,
                                                int probe_floor, int lanczos_steps, int pcg_maxit, double pcg_tol,
                                                SLQProbeDist probe_dist, std::uint64_t probe_seed, std::ostream& log,
                                                RRStepRule rule);

// The same fit on the run's kinship: the search in the precision K was read
// in, the polish and the final evaluation on K.double_precision(), which
// widens a single-precision K once (and releases its float storage), so the
// prediction after the fit reads that same double matrix.
TestDayRRDenseFit fit_test_day_rr_dense_pcg_slq(const DenseTestDayRRData& data, RRRunKinship& K, int max_iter,
                                                int probe_floor, int lanczos_steps, int pcg_maxit, double pcg_tol,
                                                SLQProbeDist probe_dist, std::uint64_t probe_seed, std::ostream& log,
                                                RRStepRule rule);

}  // namespace quennix
