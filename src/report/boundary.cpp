/*
 * Turns variance components, heritability and correlations into warning sentences and prints them.
 * Findings are stored through add_finding and merged through append, which keep the flag and the
 * message list in step, so the writer can decide from the flag alone whether to print. The
 * bivariate check runs the variance check once per trait and then adds its own correlation tests.
 * The checks only report; no estimate is altered.
 */
#include "report/boundary.h"

#include <algorithm>
#include <cmath>

#include "core/number_text.h"
#include "report/result_header.h"
#include "core/run_log.h"

namespace quennix {

namespace {

void add_finding(BoundaryDiagnostic& diagnostic, std::string message) {
    diagnostic.flagged = true;
    diagnostic.messages.push_back(std::move(message));
}

// The flag is combined with "or", so a second diagnosis without findings cannot clear an earlier
// one.
void append(BoundaryDiagnostic& into, const BoundaryDiagnostic& from) {
    into.flagged = into.flagged || from.flagged;
    into.messages.insert(into.messages.end(), from.messages.begin(), from.messages.end());
}

}  // namespace

BoundaryDiagnostic diagnoseVarianceBoundary(const std::vector<std::pair<std::string, double>>& components,
                                            double relative_threshold, double absolute_floor) {
    BoundaryDiagnostic diagnostic;
    double total = 0.0;
    for (const auto& component : components) {
        // Negative and NaN values stay out of the total: components of -1 and 4 are judged against
        // 4, not 3.
        if (component.second > 0.0) total += component.second;
    }
    if (components.empty() || !(total > 0.0)) {
        add_finding(diagnostic, "Total variance is not positive; variance component estimates are not reliable.");
        return diagnostic;
    }
    // With the default arguments, components of 0.00002 and 3 give a floor of about 0.00003, so
    // the first is flagged and the second is not.
    const double floor = std::max(relative_threshold * total, absolute_floor);
    const double inverse_total = 1.0 / total;
    for (const auto& [name, variance] : components) {
        const double proportion = variance * inverse_total;
        // Tested first, because a negative value would also pass the floor test below and get the
        // milder message.
        if (variance < 0.0) {
            add_finding(diagnostic, name + " variance is invalid; check model identifiability and input data.");
        } else if (variance <= floor || !(proportion > relative_threshold)) {
            // A NaN variance fails the proportion test and lands here.
            add_finding(diagnostic, name + " variance is near the lower boundary" + " (variance=" +
                                        formatAnovaNumber(variance) +
                                        ", proportion=" + result_general(proportion, 6) +
                                        "); interpret this component and its SE cautiously.");
        }
    }
    return diagnostic;
}

BoundaryDiagnostic diagnoseHeritabilityBoundary(double h2) {
    BoundaryDiagnostic diagnostic;
    if (h2 <= 1e-5) {
        add_finding(diagnostic, "Heritability is near 0; genetic variance may be on the lower boundary.");
    } else if (h2 >= 0.99999) {
        add_finding(diagnostic, "Heritability is near 1; residual variance may be on the lower boundary.");
    }
    return diagnostic;
}

BoundaryDiagnostic diagnoseBivariateBoundary(double var_g1, double var_g2, double var_e1, double var_e2,
                                             double genetic_correlation, double residual_correlation) {
    BoundaryDiagnostic diagnostic;
    // One call per trait keeps the scales apart: against a shared total of 1000000 the floor would
    // be 10, and a variance of 1 in the smaller trait would be flagged for its units alone.
    append(diagnostic, diagnoseVarianceBoundary({{"Var(G_trait1)", var_g1}, {"Var(E_trait1)", var_e1}}));
    append(diagnostic, diagnoseVarianceBoundary({{"Var(G_trait2)", var_g2}, {"Var(E_trait2)", var_e2}}));
    // The absolute value covers both ends of the range; a NaN correlation fails the comparison and
    // adds no message.
    if (std::fabs(genetic_correlation) > 0.999) {
        add_finding(diagnostic,
                    "Genetic correlation is near +/-1; the genetic covariance matrix is close to a boundary.");
    }
    if (std::fabs(residual_correlation) > 0.999) {
        add_finding(diagnostic,
                    "Residual correlation is near +/-1; the residual covariance matrix is close to a boundary.");
    }
    return diagnostic;
}

void writeBoundaryDiagnostic(std::ostream& out, const BoundaryDiagnostic& diagnostic) {
    if (!diagnostic.flagged) return;
    out << "⚠️  Boundary convergence detected.\n";
    for (const auto& message : diagnostic.messages) out << "   - " << message << '\n';
}

void writeBoundaryDiagnostic(Logger& log, const BoundaryDiagnostic& diagnostic) {
    writeBoundaryDiagnostic(log.stream, diagnostic);
}

}  // namespace quennix
