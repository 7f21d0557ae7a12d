/*
 * Turns a finished single-trait fit into its variance-components text file. The caller passes the
 * engine and step names, which denseSingleMethodBreakdown can supply from the enums, together with
 * the fit's record and a boundary diagnostic. Warnings are gathered first because the header
 * prints them ahead of the results. A valid record then gets the full variance table, any other
 * only its h2, and the output is committed last.
 */
#include "reml_single/single_trait_summary.h"

#include <algorithm>
#include <ostream>

#include "core/number_text.h"
#include "core/output_file.h"
#include "report/boundary.h"
#include "report/result_header.h"

namespace quennix {

std::pair<std::string, std::string> denseSingleMethodBreakdown(DenseRemlMethod var_method, StepMethod step_method) {
    const char* engine = nullptr;
    switch (var_method) {
        case DenseRemlMethod::Direct: engine = "dense single-trait direct AI-REML"; break;
        case DenseRemlMethod::Cholesky: engine = "dense single-trait cholesky AI-REML"; break;
        case DenseRemlMethod::Eigen: engine = "dense single-trait eigen REML"; break;
        case DenseRemlMethod::LowRank: engine = "dense single-trait low-rank REML"; break;
        case DenseRemlMethod::PcgSlq: engine = "dense single-trait PCG-SLQ REML"; break;
        // An enum class with a fixed underlying type can hold values outside its enumerators, for
        // example after a cast from int; those end here, so engine is never null below.
        default: return {"dense single-trait REML", ""};
    }
    // These two methods run a different update under STEP_DEFAULT, so the same enum value needs a
    // different name for them.
    const bool spectral = var_method == DenseRemlMethod::Eigen || var_method == DenseRemlMethod::LowRank;
    switch (step_method) {
        case STEP_DEFAULT: return {engine, spectral ? "default-ai" : "line-search"};
        case STEP_LINE_SEARCH: return {engine, "line-search"};
        case STEP_DOGLEG: return {engine, "dogleg"};
        case STEP_MULTI_TRY: return {engine, "multi-try"};
        case STEP_AI_HALVING: return {engine, "ai-halving"};
        case STEP_GCTA_AI: return {engine, "gcta-ai"};
    }
    // Reached only when step_method holds a value that matches no enumerator.
    return {engine, "default"};
}

namespace {

// The variance table of a valid record, with its own boundary findings.
void write_variance_table(std::ostream& out, const DenseSingleVarianceRecord& r) {
    // The cut-off comes from the total of both variances, so whether a component counts as being
    // on the boundary is relative to the other.
    const double threshold = variance_boundary_threshold(r.sigma_a2 + r.sigma_e2);
    const BoundaryDiagnostic variance_boundary =
        diagnoseVarianceBoundary({{"Genetic", r.sigma_a2}, {"Residual", r.sigma_e2}});
    // A row is marked only if the diagnosis was flagged and its own variance is at or below the
    // threshold, so one component can be marked while the other stays blank.
    const auto status = [&](double variance) {
        return std::string(variance_boundary.flagged && variance <= threshold ? "Boundary" : "");
    };
    const auto row = [&](const char* name, double variance, double se) {
        return right_aligned(name, 20) + right_aligned(formatResultNumber(variance), 15) +
               right_aligned(formatResultNumber(se), 15) + right_aligned(status(variance), 14);
    };

    out << "Variance Components:\n";
    // The line end counts in the last field, so "Status" sits one column left of its values.
    out << right_aligned("Component", 20) << right_aligned("Variance", 15) << right_aligned("SE", 15)
        << right_aligned("Status\n", 14);
    // The rule spans the four columns: 20 + 15 + 15 + 14 = 64.
    out << std::string(64, '-') << "\n";
    out << row("Genetic", r.sigma_a2, r.se_sigma_a2) << "\n";
    out << row("Residual", r.sigma_e2, r.se_sigma_e2) << "\n\n";
    // Placed after the blank line that closes the table and before the heritability block.
    if (variance_boundary.flagged) writeBoundaryDiagnostic(out, variance_boundary);
    out << "Heritability:\n";
    out << "  h2: " << formatResultNumber(r.h2) << "\tSE=" << formatResultNumber(r.se_h2) << "\n";
}

}  // namespace

void writeSingleTraitSummaryResult(const std::string& prefix, const std::string& engine, const std::string& step,
                                   const DenseSingleVarianceRecord& fit, const BoundaryDiagnostic& boundary,
                                   const std::vector<std::pair<std::string, std::string>>& input_summary) {
    const std::string path = prefix + ".variance_components.txt";
    // A copy, since the standard-error warning may be appended while the caller's diagnostic stays
    // const.
    std::vector<std::string> warnings = boundary.messages;
    if (fit.valid) {
        // The values and the names in the next call pair up by position, so keep both in the same
        // order. These checks come before the output is opened, so an exception here leaves no
        // file begun.
        const double estimates[] = {fit.sigma_a2, fit.sigma_e2, fit.h2};
        require_finite_estimates(estimates, 3, "A variance-component estimate", {"Genetic", "Residual", "h2"});
        const double errors[] = {fit.se_sigma_a2, fit.se_sigma_e2, fit.se_h2};
        // Missing standard errors do not stop the report: the estimates are still written, and the
        // warning's wording depends on whether the fit converged.
        if (any_not_finite(errors, 3))
            warnings.push_back(fit.converged
                                   ? "Standard errors could not be computed at the estimates; they are written as NA."
                                   : "The fit did not converge, so its standard errors are written as NA.");
    }
    OutputSet files;
    std::ostream& out = files.open(path);
    // The convergence label uses the boundary diagnostic passed in, whereas the table's Status
    // column relies on one computed afresh from the two variances.
    writeStandardResultHeader(out, "Single-Trait REML Analysis Results", engine,
                              convergenceLabel(fit.converged, boundary.flagged), input_summary, warnings);
    writeMethodBreakdown(out, engine, step);
    out << "\n";
    if (fit.valid) {
        write_variance_table(out, fit);
    } else {
        // Without a valid record the variances and standard errors are left out entirely, and the
        // finiteness checks above were skipped too.
        out << "Heritability:\n";
        out << "  h2: " << formatResultNumber(fit.h2) << "\n\n";
        out << "Note:\n";
        out << "  This summary is written for single dense REML methods that currently return h2 only.\n";
        out << "  Full Var(G)/Var(E) reporting will require changing those legacy methods to return structured "
               "variance components.\n";
    }
    // Must stay the last step: an exception before it leaves the output uncommitted, which is how
    // a partial file is kept from appearing.
    files.commit();
}

}  // namespace quennix
