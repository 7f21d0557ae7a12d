#pragma once
// Prediction error variance and reliability of every individual of a breeding-value
// solve, as handed to the breeding-value file writer.
#include <Eigen/Dense>

#include <cmath>
#include <limits>

namespace quennix {

struct ReliabilityStats {
    bool valid = false;           // the two vectors were computed
    Eigen::VectorXd pev;          // one PEV per individual, in relationship-matrix order
    Eigen::VectorXd reliability;  // one reliability per individual, same order
};

// PEV and reliability of the two per-animal effects of a two-effect model: the
// animal's genetic effect, and the second effect (permanent environment,
// maternal environment or maternal genetic). An invalid result has ok false and
// four empty vectors.
struct RepeatabilityReliabilityStats {
    bool ok = false;
    Eigen::VectorXd pev_genetic;
    Eigen::VectorXd rel_genetic;
    Eigen::VectorXd pev_second;
    Eigen::VectorXd rel_second;
};

// PEV and reliability of the breeding values of both traits of a two-trait
// model, one entry per animal; invalid as above.
struct BivarReliabilityStats {
    bool ok = false;
    Eigen::VectorXd pev_t1;
    Eigen::VectorXd pev_t2;
    Eigen::VectorXd rel_t1;
    Eigen::VectorXd rel_t2;
};

// Reliability 1 - pev/variance, clamped to [0, 1]: 0 when the PEV reaches the
// variance, 1 for a PEV of zero or below (a genuine zero, or rounding under it).
// A PEV or variance that is not a finite number, or a variance that is not
// positive, gives NaN: a failed computation must never read as a perfectly
// known animal.
inline double reliability_from_pev(double pev, double variance) {
    if (!std::isfinite(pev) || !std::isfinite(variance) || !(variance > 0.0))
        return std::numeric_limits<double>::quiet_NaN();
    const double r = pev / variance;
    if (r <= 0.0) return 1.0;
    if (r >= 1.0) return 0.0;
    return 1.0 - r;
}

}  // namespace quennix
