#include "app/mme_observed_guard.h"

#include <chrono>
#include <exception>

#include "core/elapsed.h"
#include "core/errors.h"
#include "core/run_log.h"
#include "mme/observed_a22_loader.h"

namespace quennix {

ObservedA22BuildResult load_observed_A22_logged(const RunOptions& o, const SpMat& Ainv, double ainv_scale,
                                                const std::vector<std::string>& ids,
                                                const SparseInverseSolver& Asolver, const std::vector<int>& observed,
                                                Logger& log) {
    const auto start = std::chrono::steady_clock::now();
    ObservedA22BuildResult a22 = load_or_extract_observed_A22_for_mme_reml(
        Ainv, ainv_scale, o.kin_file, o.pedigree, Asolver, ids, observed, o.mme_pcg_maxit, o.mme_pcg_tol, log);
    log << "   Observed A22 ready: " << a22.A22.rows() << " x " << a22.A22.cols() << " in "
        << format_elapsed_seconds(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count())
        << " s\n";
    return a22;
}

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
