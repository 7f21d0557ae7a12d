#pragma once
// The Cholesky dense single-trait REML method (--var-method 2): AI-REML with
// V = sigma_a2 K + sigma_e2 I factorised by LAPACK in every iteration, the
// projection applied through that factor, and tr(P), tr(PK) of the score from
// 48 Hutchinson probes. For moderate n: one O(n^3) factorisation per evaluated
// point and two n x n double matrices besides K.
#include <Eigen/Dense>

#include <cstdint>
#include <ostream>

#include "reml_single/dense_single_result.h"
#include "reml_single/hutchinson_traces.h"
#include "reml_single/reml_enums.h"
#include "reml_single/robust_he.h"

namespace quennix {

// The method's sampling: the seeds of its two random streams and the number of
// Hutchinson probes per evaluation (--hutch-score; more probes buy a smaller
// Monte-Carlo error). Each fit starts both streams afresh (the probes then run
// on from one iteration to the next), so equal calls give equal results
// whatever ran before them in the process.
constexpr int CHOLESKY_HUTCH_PROBES = 48;
struct CholeskyRemlSampling {
    std::uint64_t probe_seed = HUTCHINSON_PROBE_SEED;  // Hutchinson probes of tr(P) and tr(PK)
    std::uint64_t he_pair_seed = ROBUST_HE_PAIR_SEED;  // record pairs of the HE start
    int probes = CHOLESKY_HUTCH_PROBES;
};

// Fits y = Xb + a + e from the sampled-pair HE start, stepping with the halving
// line search on the AI direction or with the scaled dogleg (STEP_DOGLEG). Runs
// at most max(max_iter, 3) iterations; converged when, from the third on, the
// relative change of logL is below 1e-6. Its table and result banner go to
// `out`: the run's log stream in a run, so they reach the console and the log.
// Returns the fit's record, standard errors included. Throws
// std::runtime_error "Tolvary_MKL_cho: dimension mismatch" (or the refusals of
// check_dense_single_trait_inputs) for inputs it cannot fit, and
// NumericalFailure when V cannot be factorised even with 2 sigma_e2 on its
// diagonal ("Tolvary_MKL_cho: LLT failure") or the likelihood, score or AI
// matrix is not finite. When y is a standardised trait, `units` converts what
// `out` shows into the trait's units; the record stays in y's.
DenseSingleVarianceRecord Tolvary_MKL_cho(const Eigen::MatrixXf& K, const Eigen::MatrixXd& X,
                                          const Eigen::VectorXd& y, int max_iter, StepMethod step_method,
                                          std::ostream& out, const CholeskyRemlSampling& sampling = {},
                                          const TraitScale& units = TraitScale{});
DenseSingleVarianceRecord Tolvary_MKL_cho(const Eigen::MatrixXd& K, const Eigen::MatrixXd& X,
                                          const Eigen::VectorXd& y, int max_iter, StepMethod step_method,
                                          std::ostream& out, const CholeskyRemlSampling& sampling = {},
                                          const TraitScale& units = TraitScale{});

}  // namespace quennix
