/*
 * Turns a finished bivariate fit into text: a summary for the run log, a results file, a
 * per-iteration CSV, a table of breeding values and a list of the files written. The log and the
 * results file draw on the same helpers for ratios, method label and convergence text, so they
 * agree on the figures and differ mainly in number format and layout. Nothing is estimated here;
 * values arrive in the traits' units, and missing standard errors appear as NaN, as NA or as an
 * absent column.
 */
#include "reml_bivariate/bivar_mme_report.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/number_text.h"
#include "core/run_log.h"
#include "report/result_header.h"

namespace quennix {

namespace {

const char* const BIVAR_MME_TITLE = "Bivariate MME REML Analysis Results";
// Must stay in the order of params2_vector and of SEPack2's se, because one index k picks the
// name, the estimate and its error.
const char* const BIVAR_MME_COMPONENTS[6] = {"Var(G_trait1)", "Var(G_trait2)", "Cov(G_12)",
                                             "Var(E_trait1)", "Var(E_trait2)", "Cov(E_12)"};
// Parentheses matter: braces would build a two-character string instead of 90 equals signs.
const std::string BIVAR_MME_RULE(90, '=');

// NaN stands for a missing error, so the component tables keep their SE column when the AI at the
// final point failed.
double se_or_nan(const SEPack2& se, int k) {
    return se.ok && se.se.size() == 6 ? se.se[static_cast<std::size_t>(k)] : std::numeric_limits<double>::quiet_NaN();
}

std::string convergence_text(const BivarMMEFitResult& fit, const BoundaryDiagnostic& boundary) {
    // A boundary flag counts only for a converged fit; an unconverged one is labelled as such
    // whether or not the boundary was flagged.
    return convergenceLabel(fit.converged, fit.converged && boundary.flagged);
}

// Differs from bivar_mme_trace_text only in the hyphen of "exact MME-trace"; the iteration CSV
// carries the other spelling.
std::string trace_mode_result_text(TraceMode mode) {
    switch (mode) {
        case TRACE_HUTCH: return "Hutchinson";
        case TRACE_FDIFF: return "finite-difference score";
        default: return "exact MME-trace";
    }
}

// The SE text of one ratio: plain in the log, by formatResultNumber in the file.
std::string ratio_se_log(const SEPack2& se, double value) { return se.ok ? "\tSE=" + number_text(value) + "\n" : "\tSE=NA\n"; }
std::string ratio_se_file(const SEPack2& se, double value) { return se.ok ? "\tSE=" + formatResultNumber(value) : ""; }

std::string pev_columns(double pev, double reliability) {
    // The standard error is the square root of the prediction error variance, so 0.25 gives 0.5. A
    // negative or NaN PEV gives a NaN error, while the PEV itself is still printed as it came.
    const double se = pev >= 0.0 ? std::sqrt(pev) : std::numeric_limits<double>::quiet_NaN();
    return "\t" + formatResultNumber(se) + "\t" + formatResultNumber(pev) + "\t" + formatResultNumber(reliability);
}

}  // namespace

std::string bivar_mme_method_label(MMESolverBackend backend) {
    // Only the PCG backend gets the "/slq" suffix inside the brackets.
    return std::string("sparse bivariate MME AI-REML [") + mme_backend_name(backend) +
           (backend == MME_BACKEND_PCG ? "/slq]" : "]");
}

// With genetic variances 1 and 4, residual variances 3 and 12, and covariances 1 and 1.5, both
// heritabilities are 0.25, rG = 1/2 = 0.5, rE = 1.5/6 = 0.25 and rP = 2.5/8 = 0.3125. The floor of
// 1e-30 on the products keeps the square root from being zero or NaN when a variance is zero or
// the product slightly negative.
BivarMMERatios bivar_mme_ratios(const Params2& q) {
    BivarMMERatios r;
    r.h2_1 = q.sa1 / (q.sa1 + q.se1);
    r.h2_2 = q.sa2 / (q.sa2 + q.se2);
    r.rG = q.sa12 / std::sqrt(std::max(q.sa1 * q.sa2, 1e-30));
    r.rE = q.se12 / std::sqrt(std::max(q.se1 * q.se2, 1e-30));
    r.rP = (q.sa12 + q.se12) / std::sqrt(std::max((q.sa1 + q.se1) * (q.sa2 + q.se2), 1e-30));
    return r;
}

BoundaryDiagnostic diagnose_bivar_mme(const Params2& q) {
    const BivarMMERatios r = bivar_mme_ratios(q);
    return diagnoseBivariateBoundary(q.sa1, q.sa2, q.se1, q.se2, r.rG, r.rE);
}

void log_bivar_mme_results(Logger& log, const BivarMMEFitResult& fit, const BivarMMERunInfo& info,
                           const BoundaryDiagnostic& boundary) {
    const Params2& q = fit.params;
    const BivarMMERatios r = bivar_mme_ratios(q);
    log << "\n" << BIVAR_MME_RULE << "\n📊 " << BIVAR_MME_TITLE << "\n" << BIVAR_MME_RULE << "\n";
    writeMethodBreakdown(log, bivar_mme_method_label(info.backend), info.step_name);
    log << "Convergence: " << convergence_text(fit, boundary) << "\n";
    if (!fit.reason.empty()) log << "Convergence reason: " << fit.reason << "\n";
    log << "Iterations: " << fit.iterations << "\n"
        << "Final Log-Likelihood: " << number_text(fit.logL) << "\n\n";
    // Skipped when no probe count was recorded, as then there is no Monte Carlo error to show.
    if (fit.probes_used >= 1)
        log << "Final probes used: " << fit.probes_used << "\n"
            << "Final MC score SE max: " << formatResultNumber(fit.mc_score_se_max) << "\n\n";
    log << "--- Variance Components ---\n";
    const Eigen::VectorXd theta = params2_vector(q);
    for (int k = 0; k < 6; ++k)
        log << BIVAR_MME_COMPONENTS[k] << "\t" << number_text(theta(k)) << "\tSE=" << number_text(se_or_nan(fit.se, k))
            << "\n";
    if (boundary.flagged) writeBoundaryDiagnostic(log, boundary);
    const SEPack2& se = fit.se;
    log << "\n--- Heritability Estimates ---\n"
        << "h²(Trait 1)\t" << number_text(r.h2_1) << ratio_se_log(se, se.h2_1_se)
        << "h²(Trait 2)\t" << number_text(r.h2_2) << ratio_se_log(se, se.h2_2_se)
        << "\n--- Correlation Estimates ---\n"
        << "Genetic Corr (rG)\t" << number_text(r.rG) << ratio_se_log(se, se.rG_se)
        << "Residual Corr (rE)\t" << number_text(r.rE) << ratio_se_log(se, se.rE_se)
        << "Phenotypic Corr (rP)\t" << number_text(r.rP) << ratio_se_log(se, se.rP_se)
        << "rp_raw (complete cases)\t" << number_text(info.rp_raw) << "\n"
        << BIVAR_MME_RULE << "\n";
}

void write_bivar_mme_results(std::ostream& out, const BivarMMEFitResult& fit, const BivarMMERunInfo& info,
                             const BoundaryDiagnostic& boundary) {
    const Params2& q = fit.params;
    const BivarMMERatios r = bivar_mme_ratios(q);
    // Name and value pairs for the shared header writer. The probe count becomes RESULT_NA when it
    // is 0, so it is not mistaken for a real count.
    const std::vector<std::pair<std::string, std::string>> summary = {
        {"Analysis", "MME bivariate REML"},
        {"Phenotype file", info.phenotype_path},
        {"Ainv/Hinv prefix", info.inverse_prefix},
        {"Trait 1 position", std::to_string(info.trait1_position)},
        {"Trait 2 position", std::to_string(info.trait2_position)},
        {"Observations", std::to_string(info.observations)},
        {"Total animals", std::to_string(info.animals)},
        {"Fixed effects", std::to_string(info.fixed_effects)},
        {"MME solver", mme_backend_name(info.backend)},
        {"Step method", info.step_name},
        {"Trace mode", trace_mode_result_text(info.trace_mode)},
        {"Final probes used", fit.probes_used > 0 ? std::to_string(fit.probes_used) : std::string(RESULT_NA)},
        {"Final MC score SE max", formatResultNumber(fit.mc_score_se_max)},
        {"Raw phenotypic correlation", formatResultNumber(info.rp_raw)},
        {"Output prefix", info.output_prefix}};
    // A copy, because the convergence warning is added to the boundary messages while the
    // diagnostic itself stays unchanged.
    std::vector<std::string> warnings = boundary.messages;
    if (!fit.converged)
        warnings.push_back("REML did not satisfy convergence criteria; variance components should be interpreted cautiously.");
    const std::string method = bivar_mme_method_label(info.backend);
    writeStandardResultHeader(out, BIVAR_MME_TITLE, method, convergence_text(fit, boundary), summary, warnings);
    writeMethodBreakdown(out, method, info.step_name);
    out << "\n";
    if (!fit.reason.empty()) out << "Convergence reason: " << fit.reason << "\n";
    out << "Iterations: " << fit.iterations << "\n"
        << "Log-Likelihood: " << formatResultNumber(fit.logL) << "\n\n"
        << "Variance Components:\n"
        << right_aligned("Parameter", 20) << right_aligned("Estimate", 15) << right_aligned("Std.Error", 15) << "\n"
        << std::string(50, '-') << "\n";
    const Eigen::VectorXd theta = params2_vector(q);
    for (int k = 0; k < 6; ++k)
        out << right_aligned(BIVAR_MME_COMPONENTS[k], 20) << right_aligned(formatResultNumber(theta(k)), 15)
            << right_aligned(formatResultNumber(se_or_nan(fit.se, k)), 15) << "\n";
    const SEPack2& se = fit.se;
    out << "\nHeritability Estimates:\n"
        << "h2_trait1\t" << formatResultNumber(r.h2_1) << ratio_se_file(se, se.h2_1_se) << "\n"
        << "h2_trait2\t" << formatResultNumber(r.h2_2) << ratio_se_file(se, se.h2_2_se)
        << "\n\nCorrelation Estimates:\n"
        << "rG\t" << formatResultNumber(r.rG) << ratio_se_file(se, se.rG_se) << "\n"
        << "rE\t" << formatResultNumber(r.rE) << ratio_se_file(se, se.rE_se) << "\n"
        << "rP\t" << formatResultNumber(r.rP) << ratio_se_file(se, se.rP_se) << "\n"
        << "rP_raw_complete_cases\t" << formatResultNumber(info.rp_raw) << "\n"
        << "\nFixed Effects / Prediction Outputs:\n";
    // The wording is conditional because this function receives only the request, not the outcome
    // of the BLUP solve. The section it points to is written by write_bivar_mme_output_list, so
    // the two headings must keep the same name.
    if (info.predict)
        out << "  Requested: Yes\n"
            << "  Status: see Generated Output Files section below if the BLUP solve succeeded.\n";
    else
        out << "  Requested: No\n"
            << "  Note: use --predict to write fixed effects, ANOVA and bivariate EBV files.\n";
}

void write_bivariate_mme_iteration_csv(std::ostream& out, const std::vector<BivariateMMEIterRecord>& records) {
    // The column order must match the row below. Fields are not quoted, which works because the
    // labels that fit_bivariate_mme stores contain no commas; a new label must not contain one
    // either.
    out << "iter,logL,dLogL,score_norm,step_norm,rho,trust_radius,mc_score_se_max,probes_used,accepted,"
           "accepted_reason,trace_mode_effective,step_method\n";
    for (const BivariateMMEIterRecord& r : records)
        out << r.iter << "," << number_text(r.logL) << "," << number_text(r.dLogL) << "," << number_text(r.score_norm)
            << "," << number_text(r.step_norm) << "," << number_text(r.rho) << "," << number_text(r.trust_radius) << ","
            << number_text(r.mc_score_se_max) << "," << r.probes_used << "," << (r.accepted ? 1 : 0) << ","
            << r.accepted_reason << "," << r.trace_mode_effective << "," << r.step_method << "\n";
}

void write_bivar_mme_ebv(std::ostream& out, const BLUPSol2& blup, const std::vector<std::string>& ids,
                         const BivarReliabilityStats* reliability) {
    const auto n = static_cast<Eigen::Index>(ids.size());
    // Checked before the first write, so a mismatch throws without leaving a partial table. Row i
    // joins ids[i] with element i of both vectors, so all must be in the same animal order.
    if (blup.ebv1.size() != n || blup.ebv2.size() != n) throw std::runtime_error("Bivariate EBV size mismatch");
    // All or nothing: the three extra columns appear for both traits only when all four vectors
    // have one entry per animal. The same flag steers header and rows, giving 3 columns without
    // reliabilities and 9 with them.
    const bool with = reliability != nullptr && reliability->ok && reliability->pev_t1.size() == n &&
                      reliability->pev_t2.size() == n && reliability->rel_t1.size() == n &&
                      reliability->rel_t2.size() == n;
    out << "ID\tEBV_T1" << (with ? "\tSE_T1\tPEV_T1\tReliability_T1" : "") << "\tEBV_T2"
        << (with ? "\tSE_T2\tPEV_T2\tReliability_T2" : "") << "\n";
    for (Eigen::Index i = 0; i < n; ++i) {
        out << ids[static_cast<std::size_t>(i)] << "\t" << number_text(blup.ebv1(i));
        if (with) out << pev_columns(reliability->pev_t1(i), reliability->rel_t1(i));
        out << "\t" << number_text(blup.ebv2(i));
        if (with) out << pev_columns(reliability->pev_t2(i), reliability->rel_t2(i));
        out << "\n";
    }
}

void write_bivar_mme_output_list(std::ostream& out, const std::string& prefix, bool anova_written,
                                 bool reliability_included) {
    // The fixed-effect and EBV lines are printed without a check, so call this only once those
    // files have been written. The ANOVA and reliability lines follow the caller's flags.
    out << "\nGenerated Output Files:\n"
        << "  Fixed effects: " << prefix << ".beta\n";
    if (anova_written)
        out << "  ANOVA: " << prefix << ".anova\n"
            << "  ANOVA method: Wald Chi-square; bivariate MME has trait-specific residual covariance, so no single "
               "residual MSE/e row is reported.\n";
    out << "  EBV: " << prefix << ".ebv\n"
        << "  Reliability: "
        << (reliability_included ? "SE/PEV/Reliability columns included in EBV file" : "not written") << "\n";
}

}  // namespace quennix
