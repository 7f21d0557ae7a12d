#pragma once
// The guard of an observed-only sub-route of sparse MME REML: any error of the
// attempt (except an input that ends every run) makes the sub-route
// unavailable; forced, that ends the run with status 2; chosen automatically,
// the run falls back to the full route, with a caution when the full route
// will be an approximate PCG fit on the inverse alone.
#include <functional>
#include <string>
#include <vector>

namespace quennix {

class Logger;

struct ObservedRouteTexts {
    std::string unavailable;      // "⚠️  Observed-only ... unavailable: " (log, before the error text)
    std::string forced_failure;   // "Observed-only ... requested but unavailable: " (the run's error)
    std::string fallback;         // the log line of the fall-back, newline included
    std::string ainv_only_pcg;    // the result warning of a PCG fall-back without a pedigree
};

// True when the attempt ran to its end; false after a fall-back, with the
// caution (when issued) appended to route_warnings.
bool run_observed_route_guarded(const std::function<void()>& attempt, bool forced, bool pcg_without_pedigree,
                                const ObservedRouteTexts& texts, std::vector<std::string>& route_warnings,
                                Logger& log);

}  // namespace quennix
