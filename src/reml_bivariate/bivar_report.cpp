/*
 * Renders one finished two-trait fit as text in two places, a block in the run log and the body of
 * a result file. Both writers take the boundary diagnostic as an argument, so it has to be derived
 * from the fit before either runs, and both print the variance components through the same table
 * builder. They differ in number format and section order: the log rounds correlations to four
 * decimals, while the file uses the shared result formatter and adds the run's inputs and
 * fixed-effect columns.
 */
#include "reml_bivariate/bivar_report.h"

#include <limits>

#include "core/number_text.h"
#include "report/result_header.h"

namespace quennix {

namespace {

// The order must follow BivarREMLResult::params (vg1, vg2, covg, ve1, ve2, cove), because the
// table pairs label and value by index alone.
const char* const PARAM_LABELS[6] = {"Var(G_trait1)", "Var(G_trait2)", "Cov(G_12)",
                                     "Var(E_trait1)", "Var(E_trait2)", "Cov(E_12)"};

// The column widths 20 + 15 + 15 add up to the 50 dashes under the heading, so change them
// together. Six entries of params and params_se are read without a size check; a
// default-constructed result already holds six zeros in each.
std::string variance_table(const BivarREMLResult& r) {
    std::string text = right_aligned("Parameter", 20) + right_aligned("Estimate", 15) +
                       right_aligned("Std.Error", 15) + "\n" + std::string(50, '-') + "\n";
    // Below 0.01 (a trait in large units) six significant digits, where four
    // decimals would print zeros.
    for (std::size_t i = 0; i < 6; ++i)
        text += right_aligned(PARAM_LABELS[i], 20) + right_aligned(result_fixed_or_general(r.params[i], 4, 0.01), 15) +
                right_aligned(result_fixed_or_general(r.params_se[i], 4, 0.01), 15) + "\n";
    return text;
}

}  // namespace

std::string bivar_results_path(const std::string& prefix) { return prefix + ".bivar_results.txt"; }

// Indices 0, 1, 3 and 4 pick the four variances and skip the covariances at 2 and 5, which may be
// negative in a sound fit. The NaN stands in the place of rE.
BoundaryDiagnostic diagnose_bivar_result(const BivarREMLResult& r) {
    // Of the two correlations only the genetic one is checked against +/-1.
    return diagnoseBivariateBoundary(r.params[0], r.params[1], r.params[3], r.params[4], r.rG,
                                     std::numeric_limits<double>::quiet_NaN());
}

// The status line depends on r.converged alone, so a flagged boundary does not alter it here; the
// result file passes both facts to convergenceLabel.
void log_bivar_results(Logger& log, const BivarREMLResult& r, double seconds, const BoundaryDiagnostic& boundary) {
    const std::string rule(90, '=');
    log << "\n" << rule << "\n📊 Bivariate REML Analysis Results\n" << rule << "\n\n"
        << "⏱️  Computation time: " << number_text(seconds) << " seconds\n"
        << "Convergence Status: " << (r.converged ? "✓ Converged" : "✗ Not Converged") << "\n"
        << "Method: " << r.method << "\n"
        << "Iterations: " << r.iterations << "\n"
        << "Final Log-Likelihood: " << result_fixed(r.logL, 4) << "\n\n"
        << "--- Variance Components ---\n"
        << variance_table(r);
    // Placed straight after the variance table it refers to, and left out entirely when nothing
    // was flagged.
    if (boundary.flagged) writeBoundaryDiagnostic(log, boundary);
    log << "\n--- Heritability Estimates ---\n"
        << right_aligned("h²(Trait 1)", 20) << right_aligned(result_fixed(r.h2_1, 4), 15)
        << right_aligned(result_fixed(r.h2_1_se, 4), 15) << "\n"
        << right_aligned("h²(Trait 2)", 20) << right_aligned(result_fixed(r.h2_2, 4), 15)
        << right_aligned(result_fixed(r.h2_2_se, 4), 15) << "\n"
        << "\n--- Correlation Estimates ---\n"
        << "rG\t" << result_fixed(r.rG, 4) << "\tSE=" << result_fixed(r.rG_se, 4) << "\n"
        << "rE\t" << result_fixed(r.rE, 4) << "\tSE=" << result_fixed(r.rE_se, 4) << "\n"
        << "rP\t" << result_fixed(r.rP, 4) << "\tSE=" << result_fixed(r.rP_se, 4) << "\n"
        << "rP_raw_complete_cases\t" << result_fixed(r.rP_raw, 4) << "\n\n"
        << rule << "\n";
}

// Opens and closes nothing: the stream belongs to the caller, who also has to look at its state
// afterwards.
void write_bivar_results(std::ostream& out, const BivarREMLResult& r, const BivarRunSummary& s,
                         const BoundaryDiagnostic& boundary) {
    // The fixed-effect counts come from the same name lists that are printed near the end, so
    // count and listing agree.
    const std::vector<std::pair<std::string, std::string>> summary = {
        {"Phenotype file", s.phenotype_path},
        {"Kinship file", s.kinship_path},
        {"Trait 1 position", std::to_string(s.trait1_position)},
        {"Trait 2 position", std::to_string(s.trait2_position)},
        {"Effective records", std::to_string(s.records)},
        {"Fixed effects trait 1", std::to_string(s.names1.size())},
        {"Fixed effects trait 2", std::to_string(s.names2.size())},
        {"Output prefix", s.output_prefix}};
    // The messages are handed over whether or not the flag is set; the flag itself only enters the
    // convergence label.
    writeStandardResultHeader(out, "Bivariate REML Analysis Results", r.method,
                              convergenceLabel(r.converged, boundary.flagged), summary, boundary.messages);
    // rP_raw is NaN until something fills it in, so the formatter may receive NaN here. The
    // heritability label is padded by hand: 12 visible characters plus 18 spaces put the
    // eight-wide value after column 30.
    out << "Computation time: " << number_text(s.seconds) << " seconds\n"
        << "Iterations: " << r.iterations << "\n\n"
        << "--- Correlation Estimates ---\n"
        << "rG\t" << formatResultNumber(r.rG) << "\tSE=" << formatResultNumber(r.rG_se) << "\n"
        << "rE\t" << formatResultNumber(r.rE) << "\tSE=" << formatResultNumber(r.rE_se) << "\n"
        << "rP\t" << formatResultNumber(r.rP) << "\tSE=" << formatResultNumber(r.rP_se) << "\n"
        << "rP_raw_complete_cases\t" << formatResultNumber(r.rP_raw) << "\n\n"
        << "--- Heritability Estimates ---\n"
        << "h²(Trait 1):" << std::string(18, ' ') << right_aligned(result_fixed(r.h2_1, 4), 8) << " ± "
        << result_fixed(r.h2_1_se, 4) << "\n"
        << "h²(Trait 2):" << std::string(18, ' ') << right_aligned(result_fixed(r.h2_2, 4), 8) << " ± "
        << result_fixed(r.h2_2_se, 4) << "\n\n"
        << "--- Variance Components ---\n"
        << variance_table(r);
    if (boundary.flagged) writeBoundaryDiagnostic(out, boundary);
    // The fit result carries no fixed-effect coefficients, so each kept column is listed by name
    // with a fixed note where an estimate would stand.
    out << "\n--- Fixed Effects ---\n\nTrait 1:\n";
    for (const std::string& name : s.names1) out << name << "\t(included in model)\n";
    out << "\nTrait 2:\n";
    for (const std::string& name : s.names2) out << name << "\t(included in model)\n";
    // Six decimals here against four in the log, so the two texts can show different digits for
    // the same fit.
    out << "\n--- Model Information ---\n"
        << "Log-Likelihood: " << result_fixed(r.logL, 6) << "\n";
}

}  // namespace quennix
