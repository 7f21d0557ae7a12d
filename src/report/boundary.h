#pragma once
// Checks that tell the user when a variance-component estimate sits on or near the
// edge of the parameter space, and the writer that prints their findings.
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace quennix {

class Logger;

struct BoundaryDiagnostic {
    bool flagged = false;               // set exactly when `messages` is not empty
    std::vector<std::string> messages;  // one sentence per finding, in the order checked
};

// Variances judged against their total (the sum of the positive ones): a negative
// variance is invalid; one not above max(relative_threshold * total, absolute_floor),
// or whose share of the total is not above relative_threshold, is near the lower
// boundary. An empty list or a total that is not positive gives one message alone.
// No absolute floor unless one is given: a trait measured in tonnes instead of
// kilograms must get the same verdict.
BoundaryDiagnostic diagnoseVarianceBoundary(const std::vector<std::pair<std::string, double>>& components,
                                            double relative_threshold = 1e-5, double absolute_floor = 0.0);

// The variance at or below which a result table marks a component "Boundary"
// (when the diagnosis above is flagged): 1e-5 of the total, in any units.
inline double variance_boundary_threshold(double total) { return 1e-5 * total; }

// h2 <= 1e-5 is near 0, h2 >= 0.99999 near 1; NaN is not flagged.
BoundaryDiagnostic diagnoseHeritabilityBoundary(double h2);

// Each trait's genetic and residual variance against that trait's own total, then
// the genetic and residual correlations against +/-0.999.
BoundaryDiagnostic diagnoseBivariateBoundary(double var_g1, double var_g2, double var_e1, double var_e2,
                                             double genetic_correlation, double residual_correlation);

// Nothing for a diagnostic that is not flagged; otherwise the warning line and one
// indented line per message.
void writeBoundaryDiagnostic(std::ostream& out, const BoundaryDiagnostic& diagnostic);
void writeBoundaryDiagnostic(Logger& log, const BoundaryDiagnostic& diagnostic);

}  // namespace quennix
