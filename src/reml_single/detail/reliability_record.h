#pragma once
// The last steps both exact reliability routes share: the reliability of a PEV,
// and a record handed out only when every PEV is a number.
#include <Eigen/Dense>

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include "core/run_log.h"
#include "report/reliability_stats.h"

namespace quennix {

namespace detail {

// Reliability of an animal measured against its own prior variance
// sigma_a2 K_ii, so a genomic matrix whose diagonal is far from 1 (centred,
// inbred) reads the same in every route; an animal with no information beyond
// its prior reads 0. A diagonal at or under zero is floored at 1e-12.
inline double reliability_against_own_prior(double pev, double sigma_a2, double k_ii) {
    return reliability_from_pev(pev, sigma_a2 * (k_ii > 1e-12 ? k_ii : 1e-12));
}

// Valid record of `pev` and `reliability`, with `done_line` and the reliability's
// definition logged; or, when some PEV is NaN, an invalid record and a line
// saying so.
inline ReliabilityStats finish_reliability_record(Eigen::VectorXd pev, Eigen::VectorXd reliability, Logger& log,
                                                  const std::string& done_line) {
    std::int64_t not_numbers = 0;
    for (Eigen::Index i = 0; i < pev.size(); ++i)
        if (std::isnan(pev(i))) ++not_numbers;
    if (not_numbers > 0) {
        log << "   ⚠️  Reliability skipped: " << std::to_string(not_numbers)
            << " prediction error variances are not numbers.\n";
        return ReliabilityStats{};
    }
    log << done_line;
    log << "   Reliability column: 1 - PEV / (sigma_a2 * K_ii), K_ii the animal's own diagonal of the relationship "
           "matrix.\n";
    ReliabilityStats stats;
    stats.valid = true;
    stats.pev = std::move(pev);
    stats.reliability = std::move(reliability);
    return stats;
}

}  // namespace detail

}  // namespace quennix
