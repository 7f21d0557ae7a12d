#pragma once
// Links the records of a phenotype table to the individuals of a relationship matrix.
#include <Eigen/Dense>

#include <string>
#include <vector>

namespace quennix {

// Dense incidence matrix Z (records x kinship IDs): row i holds 1.0 in the column of
// record i's ID, a zero row when the ID is not a kinship ID. An ID listed twice
// among the kinship IDs maps to its later position.
Eigen::MatrixXd createZMatrix(const std::vector<std::string>& record_ids, const std::vector<std::string>& kinship_ids);

// Each distinct ID once, at the place of its first occurrence.
std::vector<std::string> unique_ids_preserve_order(const std::vector<std::string>& ids);

}  // namespace quennix
