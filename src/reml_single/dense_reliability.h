#pragma once
// Prediction error variances (PEV) and reliabilities of the dense single-trait
// breeding values, y = Xb + Zu + e with Var(u) = sigma_a2 K over all n
// individuals of K and Var(e) = sigma_e2 I, at a given h2.
//
// Two exact routes: full-mme inverts the mixed-model equations of all n
// individuals (limited to n + p <= 12000); observed-exact factorises only the m x m
// system of the records and visits K in column blocks, so it runs at any size.
// Every refusal or failure gives an invalid record (with its log lines); the
// driver then writes the breeding values without the PEV columns.
#include <Eigen/Dense>

#include <string>
#include <vector>

#include "core/run_log.h"
#include "report/reliability_stats.h"
#include "reml_single/dense_single_result.h"
#include "reml_single/reml_enums.h"

namespace quennix {

// The option word of a method as the driver logs it: "auto", "skip", "full-mme"
// or "observed-exact".
const char* dense_reliability_method_name(DenseReliabilityMethod method);

// Largest n + p for which the full dense MME inverse is attempted.
constexpr long long DENSE_EXACT_RELIABILITY_MAX_ORDER = 12000;

// True when n + p <= 12000. Otherwise false, after writing the five-line size
// warning when `verbose`.
bool dense_single_exact_reliability_feasible(long long n, long long p, Logger& log, bool verbose);

// The residual variance the PEVs are scaled by: sigma_e2 of `fit` when that
// record is valid, else `sigma_e2_at_h2` (the REML estimate of the residual
// variance at the heritability given, as the breeding-value solve returns it).
// Logs which one it uses.
double dense_single_reliability_sigma2_e(const DenseSingleVarianceRecord& fit, double sigma_e2_at_h2, Logger& log);

// Inverts a symmetric positive definite A (both triangles held) into Ainv. When A
// is not positive definite, retries on A + d I for d = 1e-8, 1e-7, ..., 1e-3
// after one warning line naming `label`; false when all fail.
bool invert_dense_symmetric_matrix(const Eigen::MatrixXd& A, Eigen::MatrixXd& Ainv, Logger& log,
                                   const std::string& label);

// The full-MME route: C = [X'X X'Z; Z'X Z'Z + lambda K^-1] inverted; PEV_i =
// C^-1(p+i, p+i) sigma_e2, reliability 1 - PEV_i / (sigma_a2 K_ii) with sigma_a2 =
// sigma_e2 / lambda, as in the observed-exact route. A single-precision K is
// widened entry by entry as the equations are built.
ReliabilityStats computeDenseSingleReliabilityFullMME(const Eigen::MatrixXd& K, const std::vector<int>& idx,
                                                      const Eigen::MatrixXd& X, double h2, double sigma_e2,
                                                      Logger& log);
ReliabilityStats computeDenseSingleReliabilityFullMME(const Eigen::MatrixXf& K, const std::vector<int>& idx,
                                                      const Eigen::MatrixXd& X, double h2, double sigma_e2,
                                                      Logger& log);

// The observed-exact route: PEV_j = sigma_a2 (K_jj - k_j' P k_j) with P the REML
// projection of A = K_obs + lambda I and k_j the records' relationships with j;
// reliability against sigma_a2 K_jj. Columns of K in blocks of block_size
// (clamped to [8, 2048]); all algebra in double.
ReliabilityStats computeDenseSingleReliabilityObservedExact(const Eigen::MatrixXf& K, const std::vector<int>& idx,
                                                            const Eigen::MatrixXd& X, double h2, double sigma_e2,
                                                            int block_size, Logger& log);
ReliabilityStats computeDenseSingleReliabilityObservedExact(const Eigen::MatrixXd& K, const std::vector<int>& idx,
                                                            const Eigen::MatrixXd& X, double h2, double sigma_e2,
                                                            int block_size, Logger& log);

// Which route a run takes, decided from the sizes alone (with the lines that
// announce a refusal or a promotion written here).
enum class DenseReliabilityRoute { NONE, FULL_MME, OBSERVED_EXACT };
DenseReliabilityRoute choose_dense_reliability_route(long long n, long long p, DenseReliabilityMethod method,
                                                     bool single_precision_kernel, int block_size, Logger& log);

// The driver's entry: the route by `method` and the size rule, run on K.
ReliabilityStats computeDenseSingleReliabilitySelected(const Eigen::MatrixXf& K, const std::vector<int>& idx,
                                                       const Eigen::MatrixXd& X, double h2, double sigma_e2,
                                                       DenseReliabilityMethod method, int block_size, Logger& log);
ReliabilityStats computeDenseSingleReliabilitySelected(const Eigen::MatrixXd& K, const std::vector<int>& idx,
                                                       const Eigen::MatrixXd& X, double h2, double sigma_e2,
                                                       DenseReliabilityMethod method, int block_size, Logger& log);

}  // namespace quennix
