#pragma once
// The phenotype table of a dense two-trait run: both traits and each trait's
// own factor and quantitative covariates, complete cases of kinship IDs only,
// and each trait's design reduced to full column rank.
#include <Eigen/Dense>

#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "core/run_log.h"

namespace quennix {

// y1, y2 (n x 1), X1 (n x p1), X2 (n x p2), record IDs, names1, names2. Columns
// are 0-based token indices (token 0 is the ID); lines split at runs of blanks
// and tabs; "NA", "na", "-9" and "." are missing; every other value must be a
// whole finite number. Each design: "Intercept", then per factor column f its
// levels after the first in byte order ("Covar<f>_<level>"), then per
// quantitative column q "QCovar<q>". Throws std::runtime_error with the
// message for the user.
using BivarPhenotype = std::tuple<Eigen::MatrixXd, Eigen::MatrixXd, Eigen::MatrixXd, Eigen::MatrixXd,
                                  std::vector<std::string>, std::vector<std::string>, std::vector<std::string>>;
BivarPhenotype readPhenotype_bivar_separate(const std::string& path, int trait1_col, int trait2_col,
                                            const std::vector<int>& covar1, const std::vector<int>& covar2,
                                            const std::vector<int>& qcovar1, const std::vector<int>& qcovar2,
                                            const std::unordered_set<std::string>& kinship_ids);

// Drops aliased columns (full-pivoting QR, rank threshold 1e-10 of the largest
// pivot), keeping the rest in input order with their names, and logs what it
// dropped. Throws "<label> fixed-effect design has rank 0".
void reduce_bivar_design_to_full_rank(Eigen::MatrixXd& X, std::vector<std::string>& names, Logger& log,
                                      const std::string& label);

// Pearson correlation of the two traits' records; NaN for fewer than two
// records or a constant trait.
double raw_trait_correlation(const Eigen::VectorXd& y1, const Eigen::VectorXd& y2);

}  // namespace quennix
