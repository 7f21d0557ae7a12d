/*
 * Runs one attempt at the observed-only route and turns its failure either into a NumericalFailure
 * that ends the run or into a logged fall-back that the caller learns of through the return value.
 */
#include "app/mme_observed_guard.h"

#include <exception>

#include "core/errors.h"
#include "core/run_log.h"

namespace quennix {

bool run_observed_route_guarded(const std::function<void()>& attempt, bool forced, bool pcg_without_pedigree,
                                const ObservedRouteTexts& texts, std::vector<std::string>& route_warnings,
                                Logger& log) {
    try {
        attempt();
        return true;
    } catch (const FatalInputError&) {
        throw;  // an input that ends any run
    } catch (const std::exception& e) {
        log << texts.unavailable << e.what() << "\n";
        // The reason is already in the log by now; throwing here skips the fall-back line and the
        // caution.
        if (forced) throw NumericalFailure(texts.forced_failure + e.what());
        log << texts.fallback;
        if (pcg_without_pedigree) {
            route_warnings.push_back(texts.ainv_only_pcg);
            log << "⚠️  " << texts.ainv_only_pcg << "\n"
                << "   Prefer --pedigree or a matching dense A prefix for production variance-component estimation.\n";
        }
        return false;
    }
}

}  // namespace quennix
