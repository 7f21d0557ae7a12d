#pragma once
// Dense two-trait breeding values at the REML estimates: the fixed effects
// b = (X'V^-1X)^-1 X'V^-1 y and the BLUP u = (G0 (x) K) Zb' V^-1 (y - X b) of
// every individual of K, with PEV diag(G0 (x) K - (G0 (x) K) Zb' P Zb (G0 (x) K))
// and reliability 1 - PEV / vg. Everything goes through one Cholesky factor of
// V (2n x 2n, LAPACK), so K may be singular (a centred genomic matrix) and
// neither K^-1 nor the inverse of the mixed-model coefficient matrix is formed.
#include <Eigen/Dense>

#include <string>
#include <vector>

#include "core/run_log.h"
#include "reml_bivariate/bivar_reml.h"

namespace quennix {

struct BivarResult {
    Eigen::VectorXd fixed_trait1, fixed_trait2;  // in the column order of X1 and X2
    Eigen::VectorXd ebv_trait1, ebv_trait2;      // one per individual of K, in K's order
    bool has_reliability = false;
    std::vector<double> pev_trait1, pev_trait2, rel_trait1, rel_trait2;
};

// record_to_kinship[i]: the row of K of record i's individual, -1 for none (its
// records then inform the fixed effects only). Throws std::runtime_error with
// the dimension messages, "y1 and y2 must have the same length." and
// "R0 matrix is singular!"; NumericalFailure when V is not positive definite.
BivarResult getBivarEBV(const std::vector<Eigen::Index>& record_to_kinship, const Eigen::MatrixXd& K,
                        const Eigen::MatrixXd& X1, const Eigen::MatrixXd& X2, const Eigen::VectorXd& y1,
                        const Eigen::VectorXd& y2, const BivarREMLResult& reml, Logger& log, bool reliability);

// The three breeding-value files (prefix + ".trait1.EBV.txt", ".trait2.EBV.txt",
// ".bivar.EBV.txt"), written as one set: all of them or none. Throws naming
// the path that cannot be written.
void writeBivarRanEffToFile(const BivarResult& result, const std::vector<std::string>& kinship_ids,
                            const std::string& prefix, Logger& log);

// prefix + ".beta": "Trait\tName\tEstimate" and one row per fixed effect.
void write_bivar_beta(std::ostream& out, const BivarResult& result, const std::vector<std::string>& names1,
                      const std::vector<std::string>& names2);

std::vector<std::string> bivar_ebv_paths(const std::string& prefix);

}  // namespace quennix
