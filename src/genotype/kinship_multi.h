#pragma once
// Loading several relationship matrices for the models with one variance component
// per matrix, every matrix aligned to the model's sample IDs, and the default label of
// a component.
#include <Eigen/Dense>
#include <string>
#include <vector>

#include "core/run_log.h"

namespace quennix {

// One S x S matrix per path (S = sample_ids.size()), rows and columns in the order of
// `sample_ids`; an asymmetric matrix is replaced by (K + K')/2 with a warning. A
// matrix that does not cover every sample ID throws "Kinship matrix <path> dimension
// mismatch with sample IDs". Progress goes to the run log.
std::vector<Eigen::MatrixXd> readMultipleKinships(const std::vector<std::string>& paths,
                                                  const std::vector<std::string>& sample_ids, Logger& logger);

// The same in single precision: read, tested and repaired without a double copy.
std::vector<Eigen::MatrixXf> readMultipleKinshipsFloat(const std::vector<std::string>& paths,
                                                       const std::vector<std::string>& sample_ids, Logger& logger);

// The file name without directory and without one of ".kinship.txt", ".bin", ".txt";
// "G" when nothing is left; white space replaced by '_'.
std::string default_component_name_from_kinship_path(const std::string& path);

}  // namespace quennix
