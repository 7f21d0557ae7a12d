#pragma once
// Prediction error variance and reliability of every individual of a breeding-value
// solve, as handed to the breeding-value file writer.
#include <Eigen/Dense>

namespace quennix {

struct ReliabilityStats {
    bool valid = false;           // the two vectors were computed
    Eigen::VectorXd pev;          // one PEV per individual, in relationship-matrix order
    Eigen::VectorXd reliability;  // one reliability per individual, same order
};

}  // namespace quennix
