#pragma once
// Prediction error variances and reliabilities of the two random effects of the
// repeatability and maternal models (the genetic effect and the permanent or
// maternal environment, or the maternal genetic effect), one entry per animal in
// the order of the animal list that goes with them. An invalid record has the
// flag false and four empty vectors.
#include <Eigen/Dense>

namespace quennix {

struct RepeatabilityReliabilityStats {
    bool valid = false;
    Eigen::VectorXd pev_genetic;
    Eigen::VectorXd reliability_genetic;
    Eigen::VectorXd pev_second;
    Eigen::VectorXd reliability_second;
};

}  // namespace quennix
