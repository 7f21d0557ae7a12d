/*
 * Produces the text that result files share: the header block, numbers with an NA marker for
 * non-finite values, and the names of the engine and step behind a fit. One table of exact labels
 * serves both directions: a fit looks up its entry by enum value, and a writer later turns the
 * label text back into engine and step. Labels outside that table are matched by prefix and then
 * by keywords. The finiteness checks let a caller stop or warn before the formatters turn a bad
 * value into the marker.
 */
#include "report/result_header.h"

#include <cmath>

#include "core/errors.h"
#include "core/number_text.h"
#include "core/run_info.h"
#include "core/run_log.h"
#include "core/version.h"

namespace quennix {

namespace {

const std::string RULE_80(80, '=');

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// A text shorter than the prefix is compared up to its own end and so does not match.
bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

using KnownLabel = MethodBreakdown;

// Labels of the REML engines, compared exactly and in this order; indexed by KnownRemlMethod.
const KnownLabel EXACT_LABELS[] = {
    {"REML", "REML", ""},
    {"HE", "HE regression", ""},
    {"REML-ExactAI-Dogleg", "dense multi-component exact AI", "dogleg"},
    {"REML-ExactAI-LineSearch", "dense multi-component exact AI", "line-search"},
    {"REML-ExactAI-GCTA", "dense multi-component exact AI", "gcta-ai"},
    {"REML-PCG-SLQ-Dogleg", "dense multi-component PCG-SLQ", "dogleg"},
    {"REML-PCG-SLQ-LineSearch", "dense multi-component PCG-SLQ", "line-search"},
    {"REML-LowRank-Dogleg", "dense multi-component low-rank", "dogleg"},
    {"REML-LowRank-LineSearch", "dense multi-component low-rank", "line-search"},
    {"REML-CorrelatedExactAI", "dense correlated exact AI", ""},
    {"Dense RR-TDM REML (Exact AI, trust-region dogleg)", "dense RR-TDM exact AI", "dogleg"},
    {"Dense RR-TDM REML (Exact AI, backtracking line search)", "dense RR-TDM exact AI", "line-search"},
    {"Dense RR-TDM REML (matrix-free PCG-SLQ, trust-region dogleg)", "dense RR-TDM matrix-free PCG-SLQ", "dogleg"},
    {"Dense RR-TDM REML (matrix-free PCG-SLQ, backtracking line search)", "dense RR-TDM matrix-free PCG-SLQ",
     "line-search"},
};

// Labels of the sparse MME engines, which carry their settings after the prefix.
const KnownLabel PREFIX_LABELS[] = {
    {"AI-REML-Dogleg correlated, FULL Ainv + Za + Zm [", "sparse MME maternal-genetic correlated AI-REML", "dogleg"},
    {"AI-REML-Dogleg, FULL Ainv + Z + C [", "sparse MME maternal-environment AI-REML", "dogleg"},
    {"AI-REML-Dogleg, FULL Ainv + Z + PE [", "sparse MME repeatability AI-REML", "dogleg"},
};

// Kept out of PREFIX_LABELS because this prefix does not settle the step, which has to be searched
// for in the rest of the label.
const char* const SINGLE_TRAIT_MME_PREFIX = "AI-REML, FULL Ainv + Z [";

constexpr std::size_t KNOWN_METHODS = sizeof(EXACT_LABELS) / sizeof(EXACT_LABELS[0]);
// Entry 13 is the last enumerator, so the table needs 14 rows. Only the count is checked: two
// swapped rows would still compile and give a fit the wrong label, so keep the table and the enum
// in the same order.
static_assert(KNOWN_METHODS == static_cast<std::size_t>(KnownRemlMethod::RrTdmPcgSlqLineSearch) + 1,
              "one label per known method");

}  // namespace

// A value outside the table falls back to entry 0, "REML"; a negative one turns into a huge index
// and lands there too. The reference points into a static table, so it stays valid for the whole
// run.
const MethodBreakdown& known_method_breakdown(KnownRemlMethod method) {
    const auto i = static_cast<std::size_t>(method);
    return EXACT_LABELS[i < KNOWN_METHODS ? i : 0];
}

std::ostream& writeStandardResultHeader(std::ostream& out, const std::string& title, const std::string& method,
                                        const std::string& convergence,
                                        const std::vector<std::pair<std::string, std::string>>& input_summary,
                                        const std::vector<std::string>& warnings) {
    out << RULE_80 << '\n' << title << '\n' << RULE_80 << '\n';
    out << "Software: Quennix\n";
    out << "Version: v" << QUENNIX_VERSION << '\n';
    // A writer may run before start-up stored the start time; it then shows now.
    out << "Run time: " << (g_run_timestamp.empty() ? current_datetime_string() : g_run_timestamp) << '\n';
    out << "Command: " << (g_full_command_line.empty() ? std::string("NA") : g_full_command_line) << '\n';
    out << "Method: " << method << '\n';
    out << "Convergence: " << convergence << '\n';
    // Each optional block brings its own leading empty line, so a skipped block leaves no gap.
    if (!input_summary.empty()) {
        out << "\nInput Summary:\n";
        for (const auto& [key, value] : input_summary) out << "  " << key << ": " << value << '\n';
    }
    if (!warnings.empty()) {
        out << "\nWarnings:\n";
        for (const auto& warning : warnings) out << "  - " << warning << '\n';
    }
    out << '\n';
    return out;
}

void require_finite_estimates(const double* values, std::size_t count, const std::string& what,
                              const std::vector<std::string>& names) {
    for (std::size_t i = 0; i < count; ++i) {
        if (std::isfinite(values[i])) continue;
        // With three values, no names and a NaN at index 1, the message says "entry 2". A name
        // list of any other length is ignored rather than indexed.
        const std::string where = names.size() == count ? names[i] : "entry " + std::to_string(i + 1);
        throw NumericalFailure(what + " is not a finite number (" + where + ")");
    }
}

bool any_not_finite(const double* values, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (!std::isfinite(values[i])) return true;
    return false;
}

std::string result_fixed(double x, int decimals) {
    return std::isfinite(x) ? detail::fixed_text(x, decimals) : std::string(RESULT_NA);
}

std::string result_general(double x, int significant) {
    return std::isfinite(x) ? detail::general_text(x, significant) : std::string(RESULT_NA);
}

std::string result_fixed_or_general(double x, int decimals, double fixed_from) {
    // NaN fails both tests and infinity passes the first, but either branch ends in RESULT_NA.
    // With fixed_from = 1, 2.5 is printed fixed and 0.03 with 6 significant digits.
    return std::fabs(x) >= fixed_from || x == 0.0 ? result_fixed(x, decimals) : result_general(x, 6);
}

std::string formatResultNumber(double x) {
    if (!std::isfinite(x)) return RESULT_NA;
    const double magnitude = std::fabs(x);
    // Zero is kept out of this branch and takes the general format below.
    if (magnitude > 0.0 && magnitude < 1e-4) return detail::scientific_text(x, 5);
    return detail::general_text(x, 6);
}

std::string formatAnovaNumber(double x) {
    if (!std::isfinite(x)) return RESULT_NA;
    const double magnitude = std::fabs(x);
    // Fixed text without decimals would round 0.25 to 0, so it is written as 2.50e-01; an exact
    // zero still prints as 0.
    if (magnitude > 0.0 && magnitude < 1.0) return detail::scientific_text(x, 2);
    return detail::fixed_text(x, 0);
}

std::string formatAnovaPvalue(double p) {
    if (std::isnan(p)) return RESULT_NA;
    // The limits are tested in rising order, so a p-value that underflowed to 0 stops here. From
    // 1e-4 on, four decimals always show a non-zero digit.
    if (p < 2e-16) return "<2e-16";
    if (p < 1e-4) return detail::scientific_text(p, 2);
    return detail::fixed_text(p, 4);
}

std::string convergenceLabel(bool converged, bool boundary) {
    // A fit that stopped early is not converged, at a boundary or not.
    if (!converged) return "Not converged";
    return boundary ? "Boundary convergence" : "Converged";
}

// Tries the most specific match first: the whole label, then the known prefixes, then the
// single-trait prefix, then keywords. The first match decides, so a new label must not begin with
// an existing prefix unless it belongs to that engine.
std::pair<std::string, std::string> splitMethodAndStep(const std::string& method_label) {
    for (const auto& known : EXACT_LABELS) {
        if (method_label == known.label) return {known.engine, known.step};
    }
    for (const auto& known : PREFIX_LABELS) {
        // Whatever settings follow the bracket are ignored; the prefix alone fixes both names.
        if (starts_with(method_label, known.label)) return {known.engine, known.step};
    }
    if (starts_with(method_label, SINGLE_TRAIT_MME_PREFIX)) {
        // "dogleg" wins if both words occur, and a label with neither is reported as
        // "line-search", unlike the keyword search below, which leaves the step empty.
        const char* step = contains(method_label, "dogleg")       ? "dogleg"
                           : contains(method_label, "ai-halving") ? "ai-halving"
                                                                  : "line-search";
        return {"single-trait MME AI-REML", step};
    }
    // The order of these tests matters: a label that mentions both "multi-try" and "line search"
    // is reported as "multi-try". The search is case-sensitive, hence the two spellings of the
    // later keywords.
    std::string step;
    if (contains(method_label, "ai-halving")) {
        step = "ai-halving";
    } else if (contains(method_label, "multi-try") || contains(method_label, "improving-step")) {
        step = "multi-try";
    } else if (contains(method_label, "line search") || contains(method_label, "LineSearch")) {
        step = "line-search";
    } else if (contains(method_label, "dogleg") || contains(method_label, "Dogleg")) {
        step = "dogleg";
    }
    // An unknown label is returned whole as the engine name, so the report still shows how the fit
    // was made.
    return {method_label, step};
}

void writeMethodBreakdown(std::ostream& out, const std::string& engine, const std::string& step) {
    if (!engine.empty()) out << "REML engine: " << engine << '\n';
    if (!step.empty()) out << "Step method: " << step << '\n';
}

void writeMethodBreakdown(Logger& log, const std::string& engine, const std::string& step) {
    writeMethodBreakdown(log.stream, engine, step);
}

}  // namespace quennix
