/*
 * Settles run options that depend on one another and writes the log lines telling the user which
 * model, method and settings were chosen. The settle and share functions change RunOptions, while
 * the logging functions read it, except that the multi-kernel one also fills in missing component
 * names. The multi-kernel method has to be settled before its lines are logged, because those
 * lines print whatever the options hold at that moment.
 */
#include "app/config_lines.h"

#include <algorithm>
#include <iomanip>
#include <locale>
#include <sstream>

#include "core/number_text.h"
#include "genotype/kinship_multi.h"
#include "app/column_list.h"

namespace quennix {

namespace {

// A ratio as a percentage with two decimals (0.95 -> "95.00").
std::string percent(double ratio) { return detail::fixed_text(100.0 * ratio, 2); }

const char* probe_dist_name(const RunOptions& o) {
    return o.probe_dist == SLQ_PROBE_GAUSSIAN ? "gaussian" : "rademacher";
}

// The fixed settings of the dense PCG-SLQ engines after the user's probe settings.
std::string pcg_slq_settings(const RunOptions& o) {
    // The probe count is raised to at least 5, so a request of 3 is logged as 5. The Lanczos and
    // PCG figures are literal text, not read from the options, so a change to the engines'
    // settings has to be repeated here. The text ends its own line; callers add no newline.
    return "hutch-score=" + std::to_string(std::max(5, o.hutch_score)) + ", probe-dist=" + probe_dist_name(o) +
           ", probe-seed=" + std::to_string(o.probe_seed) + ", Lanczos k=30, PCG maxit=500, PCG tol=1e-5\n";
}

}  // namespace

// Unlisted values also give "default", so a caller that wants a concrete name resolves
// STEP_DEFAULT first.
std::string step_method_display_name(int step_method) {
    switch (step_method) {
        case STEP_LINE_SEARCH: return "line-search";
        case STEP_DOGLEG: return "dogleg";
        case STEP_MULTI_TRY: return "multi-try";
        case STEP_AI_HALVING: return "ai-halving";
        case STEP_GCTA_AI: return "gcta-ai";
        default: return "default";
    }
}

// An explicit --multi-var-method wins over --var-method, which is then only reported as ignored.
// With --var-method alone the choice is translated, and with neither the method becomes PCG-SLQ.
// When only --multi-var-method was given, nothing is changed or logged.
void settle_multi_kernel_method(RunOptions& o, Logger& log) {
    if (o.var_method_given && o.multi_var_method_given) {
        log << "⚠️  --var-method " << var_method_label(o)
            << " is ignored in --multi-kins mode because --multi-var-method " << multi_var_method_name(o.multi_var_method)
            << " was specified.\n";
    } else if (o.var_method_given) {
        if (o.var_method == DenseRemlMethod::PcgSlq) {
            o.multi_var_method = MultiVarMethod::PcgSlq;
        } else if (o.var_method == DenseRemlMethod::LowRank) {
            o.multi_var_method = MultiVarMethod::LowRank;
        } else {
            // Single-kernel methods without a counterpart of their own, Direct among them, end up
            // here.
            o.multi_var_method = MultiVarMethod::ExactAi;
        }
        log << "⚠️  --var-method " << var_method_label(o)
            << " is a single-component option; interpreting it as --multi-var-method "
            << multi_var_method_name(o.multi_var_method) << " for --multi-kins.\n";
    } else if (!o.multi_var_method_given) {
        o.multi_var_method = MultiVarMethod::PcgSlq;
        log << "ℹ️  --multi-kins defaults to matrix-free PCG-SLQ; use --multi-var-method exact-ai for the dense exact "
               "reference path.\n";
    }
}

// The working lists are rebuilt from the user's lists on each call, so repeating it adds nothing
// twice and the originals stay as typed. With covar_pos {3} and htd_col 3 the list remains {3}.
// When rr_order is positive, neither test-day column is appended.
void settle_working_covariates(RunOptions& o) {
    o.covar_work = o.covar_pos;
    o.qcovar_work = o.qcovar_pos;
    if (o.test_day && o.rr_order <= 0) {
        append_unique_int(o.covar_work, o.htd_col);
        append_unique_int(o.qcovar_work, o.dim_col);
    }
}

void log_given_heritability(const RunOptions& o, Logger& log) {
    log << "⚠️  Note: Using input heritability h2 = " << number_text(o.h2) << ", skipping REML estimation\n";
}

void log_multi_kernel_lines(RunOptions& o, Logger& log) {
    // Defaults are filled in only when no name was given at all. The loop below indexes names by
    // kinship position, so a non-empty list needs one name per path.
    if (o.component_names.empty()) {
        for (const auto& path : o.multi_kins) o.component_names.push_back(default_component_name_from_kinship_path(path));
    }
    log << "👉 Multi-component mode:\n";
    for (std::size_t k = 0; k < o.multi_kins.size(); ++k) {
        log << "   " << o.component_names[k] << ": " << o.multi_kins[k] << "\n";
    }
    log << "👉 Multi-component REML method: "
        << (o.he ? std::string("HE regression") : multi_var_method_name(o.multi_var_method)) << "\n";
    if (o.he) return;
    if (o.multi_var_method == MultiVarMethod::PcgSlq) {
        log << "   PCG-SLQ settings: " << pcg_slq_settings(o);
    } else if (o.multi_var_method == MultiVarMethod::LowRank) {
        log << "   Low-rank settings: target ratio=" << percent(o.lowrank_ratio)
            << "%, max total rank=" << std::to_string(o.lowrank_maxrank) << "\n";
    }
}

// The order of the branches sets precedence: HE regression comes before random regression, which
// comes before the ordinary methods. The early returns keep each run to a single selected-method
// line.
void log_single_kernel_method_lines(const RunOptions& o, Logger& log) {
    const std::string selected = "👉 Selected variance estimation method: ";
    if (o.he) {
        log << selected << "HE regression\n";
        log << "   HE max pairs: " << std::to_string(o.he_max_pairs) << "\n";
        return;
    }
    if (o.rr_order > 0) {
        const int step = o.step_method == STEP_DEFAULT ? STEP_DOGLEG : o.step_method;
        const std::string step_word = step == STEP_LINE_SEARCH ? "line-search" : "dogleg";
        // PCG-SLQ counts here only when the user asked for it; the same value left as a default
        // falls through to the exact AI lines.
        if (o.var_method_given && o.var_method == DenseRemlMethod::PcgSlq) {
            log << selected << "dense RR-TDM matrix-free PCG-SLQ " << step_word << "\n";
            log << "   RR-TDM PCG-SLQ settings: " << pcg_slq_settings(o);
            return;
        }
        log << selected << "dense RR-TDM exact AI " << step_word << "\n";
        if (o.var_method_given) {
            log << "   ℹ️  Dense RR-TDM currently maps --var-method " << o.var_method_typed << " to exact AI "
                << step_method_display_name(step) << " unless explicit pcg_slq is requested.\n";
        } else {
            log << "   ℹ️  --var-method defaults are ignored in random-regression test-day mode unless you explicitly "
                   "request --var-method pcg_slq\n";
        }
        return;
    }
    log << selected << var_method_label(o) << "\n";
    if (o.var_method == DenseRemlMethod::Direct) {
        log << "   ⚠️  Note: Direct method may be slow for large datasets\n";
    } else if (o.var_method == DenseRemlMethod::LowRank) {
        const std::string ratio = percent(o.lowrank_ratio);
        const std::string rank = std::to_string(o.lowrank_maxrank);
        log << "   ℹ️  Low-rank approximation parameters:\n";
        log << "      - Target variance ratio: " << ratio << "%\n";
        log << "      - Maximum rank:          " << rank << "\n";
        // Both limits are strict and only warn, leaving the values unchanged: a ratio of 0.85 is
        // reported as 85.00%, while exactly 0.9 or a rank of 200 passes silently.
        if (o.lowrank_ratio < 0.9) log << "   ⚠️  Low variance ratio (" << ratio << "%) may affect accuracy\n";
        if (o.lowrank_maxrank < 200) log << "   ⚠️  Low max rank (" << rank << ") may limit approximation quality\n";
    }
}

void log_two_trait_mode_line(const RunOptions& o, Logger& log) {
    log << (o.mme ? "👉 Bivariate MME mode enabled: using sparse Ainv/Hinv from --kin-file\n"
                  : "👉 Bivariate dense mode enabled: using dense kinship from --kin-file\n");
}

// The shared list is copied only if both trait lists are empty, so naming columns for one trait
// alone leaves the other trait's list empty. The two kinds of covariates are decided
// independently.
void share_two_trait_covariates(RunOptions& o, Logger& log) {
    if (!o.covar_pos.empty() && o.covar_pos1.empty() && o.covar_pos2.empty()) {
        o.covar_pos1 = o.covar_pos2 = o.covar_pos;
        log << "⚠️  Note: Using --covar-pos for both traits. "
            << "Consider using --covar-pos1 and --covar-pos2 for trait-specific covariates.\n";
    }
    if (!o.qcovar_pos.empty() && o.qcovar_pos1.empty() && o.qcovar_pos2.empty()) {
        o.qcovar_pos1 = o.qcovar_pos2 = o.qcovar_pos;
        log << "⚠️  Note: Using --qcovar-pos for both traits. "
            << "Consider using --qcovar-pos1 and --qcovar-pos2 for trait-specific covariates.\n";
    }
}

}  // namespace quennix
