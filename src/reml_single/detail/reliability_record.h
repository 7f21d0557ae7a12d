#pragma once
// The last step both exact reliability routes share: a record is handed out only
// when every PEV is a number.
#include <Eigen/Dense>

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include "core/run_log.h"
#include "report/reliability_stats.h"

namespace quennix {

namespace detail {

// Valid record of `pev` and `reliability`, with `done_line` logged; or, when some
// PEV is NaN, an invalid record and a line saying so.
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
    ReliabilityStats stats;
    stats.valid = true;
    stats.pev = std::move(pev);
    stats.reliability = std::move(reliability);
    return stats;
}

}  // namespace detail

}  // namespace quennix
