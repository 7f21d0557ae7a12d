// Results of the single-trait sparse MME REML: the log block, the result file and,
// with --predict, the BLUP with the fixed-effect and breeding-value files.
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/mme_single_trait.h"
#include "core/errors.h"
#include "core/number_text.h"
#include "core/output_file.h"
#include "mme/beta_anova.h"
#include "mme/sparse_single_predict.h"
#include "numerics/selected_inverse.h"
#include "report/boundary.h"
#include "report/ebv_file.h"
#include "report/result_header.h"

namespace quennix {

namespace {

const std::string RULE_90(90, '=');
// Number form for the log only; the result file puts its variances, SEs and log-likelihood through
// formatResultNumber, so the two outputs need not show the same digits.
std::string plain(double x) { return detail::general_text(x, 6); }

// Under PCG log|C| is a Lanczos estimate: the log-likelihood says so, with its
// Monte-Carlo SE, after the number (which readers of the file take as is).
std::string logl_estimate_note(const MMEUniFullResult& r) {
    // Written as a negated comparison so that a NaN standard error, like zero or a negative one,
    // gives no note at all.
    if (!(r.logL_mc_se > 0.0)) return "";
    return " (SLQ estimate, Monte-Carlo SE " + detail::general_text(r.logL_mc_se, 3) + ")";
}

}  // namespace

// Reports one fit twice, first as the log block and then as the variance components file. The
// label, the boundary diagnostic, the distance line and the regularized flag are worked out once
// and feed both, so log and file cannot disagree about how the run ended.
void report_mme_uni_full(const RunOptions& o, Logger& log, const DataPack1& pack, const MMEUniFullResult& r) {
    const double sa2 = r.params.sa2, se2 = r.params.se2;
    // Genetic share of the total variance: sa2 = 2 and se2 = 6 give 2 / 8 = 0.25. The ratio needs
    // a sum above zero.
    const double h2 = sa2 / (sa2 + se2);
    const BoundaryDiagnostic boundary = diagnoseVarianceBoundary({{"Genetic", sa2}, {"Residual", se2}});
    // A flagged boundary changes the label only for a run that stopped by one of the two criteria;
    // a run that met neither stays "Not converged" even at a boundary.
    const std::string label =
        mme_uni_convergence_label(r.converged || r.practical, boundary.flagged, r.converged, r.practical);
    const bool pcg = r.pcg_backend;
    // Tied to se_valid so that the approximate-SE notes and the SE=NA notes exclude each other.
    const bool regularized = r.se_valid && r.se.regularized;

    log << "\n" << RULE_90 << "\n📊 Univariate REML Analysis Results\n" << RULE_90 << "\n";
    log << "REML engine: single-trait MME AI-REML [" << (pcg ? "pcg/slq]\n" : "ldlt]\n");
    log << "Step method: " << r.step_name << "\n";
    log << "Convergence: " << label << "\n";
    if (r.practical) log << "Convergence reason: " << r.practical_reason << "\n";
    const std::string distance = monte_carlo_distance_line(r);
    if (!distance.empty()) log << distance << "\n";
    log << "Iterations: " << r.iterations << "\n"
        << "Final Log-Likelihood: " << plain(r.logL) << logl_estimate_note(r) << "\n\n";
    log << "--- Variance Components ---\n";
    // In the SE vector index 0 belongs to the genetic and index 1 to the residual variance; the SE
    // of h2 has its own field. They are read only when se_valid holds, otherwise NA is printed.
    if (r.se_valid) {
        log << "Var(G)\t" << plain(sa2) << "\tSE=" << plain(r.se.se(0)) << "\n";
        log << "Var(E)\t" << plain(se2) << "\tSE=" << plain(r.se.se(1)) << "\n";
        if (regularized)
            log << "⚠️  SE computed from regularized AI approximation for PCG/SLQ; increase --hutch-score for more "
                   "stable SE.\n";
    } else {
        log << "Var(G)\t" << plain(sa2) << "\tSE=NA\n" << "Var(E)\t" << plain(se2) << "\tSE=NA\n";
        log << "⚠️  Final AI matrix did not yield reliable positive SE estimates; SE values are reported as NA.\n";
    }
    if (boundary.flagged) writeBoundaryDiagnostic(log, boundary);
    log << "\n--- Heritability ---\n" << "h²\t" << plain(h2)
        << (r.se_valid ? "\tSE=" + plain(r.se.se_h2) + "\n" : std::string("\tSE=NA\n")) << RULE_90 << "\n";

    // Order in the file header: boundary messages, then the cautions added here, then those
    // already carried by the result, such as the ones gathered before the full fit.
    std::vector<std::string> warnings = boundary.messages;
    if (!r.converged && !r.practical)
        warnings.push_back("REML did not satisfy convergence criteria; variance components should be interpreted "
                           "cautiously.");
    if (r.practical) warnings.push_back("REML stopped by practical convergence: " + r.practical_reason + ".");
    if (!r.se_valid)
        warnings.push_back("Final AI matrix did not yield reliable positive SE estimates; SE values are reported as NA.");
    if (regularized)
        warnings.push_back("SE was computed from a regularized AI approximation because the raw PCG/SLQ AI matrix was "
                           "not positive definite; increase --hutch-score for more stable SE.");
    warnings.insert(warnings.end(), r.warnings.begin(), r.warnings.end());
    // The phenotype position is printed one above the stored index, so index 0 appears as 1.
    // Records and animals are listed separately because the equations also cover animals without a
    // record.
    const std::vector<std::pair<std::string, std::string>> summary = {
        {"Analysis", "MME single-trait REML"},
        {"Phenotype file", o.phefile},
        {"Ainv/Hinv prefix", o.kin_file},
        {"Phenotype position", std::to_string(o.phe_pos + 1)},
        {"Effective records", std::to_string(pack.nobs)},
        {"Total animals", std::to_string(pack.N)},
        {"Fixed effects", std::to_string(pack.p)},
        {"MME solver", pcg ? "pcg" : "ldlt"},
        {"MME REML mode", o.mme_reml_mode == MME_REML_FULL ? "full" : "auto"},
        {"Output prefix", o.out},
    };

    const double threshold = variance_boundary_threshold(sa2 + se2);
    // Regularized SEs take precedence, marking both rows "ApproxSE" even at a boundary. Otherwise
    // a row needs both the flag and its own variance at or below the threshold, so a genetic
    // variance near zero is marked while a large residual is not.
    const auto status = [&](double variance) -> std::string {
        if (regularized) return "ApproxSE";
        if (boundary.flagged && variance <= threshold) return "Boundary";
        return "";
    };
    const std::string path = o.out + ".variance_components.txt";
    OutputSet files;
    std::ostream& out = files.open(path);
    writeStandardResultHeader(out, "Single-Trait MME REML Analysis Results", r.method_label, label, summary, warnings);
    out << "Iterations: " << r.iterations << "\n";
    if (r.practical) out << "Convergence reason: " << r.practical_reason << "\n";
    if (!distance.empty()) out << distance << "\n";
    out << "Log-Likelihood: " << formatResultNumber(r.logL) << logl_estimate_note(r) << "\n\n"
        << "Variance Components:\n";
    // The widths 20 + 15 + 15 + 14 make up the 64 dashes of the rule, and the two rows below
    // repeat them; change all of them together.
    out << right_aligned("Component", 20) << right_aligned("Variance", 15) << right_aligned("SE", 15) << right_aligned("Status\n", 14)
        << std::string(64, '-') << "\n";
    out << right_aligned("Genetic", 20) << right_aligned(formatResultNumber(sa2), 15)
        << right_aligned(r.se_valid ? formatResultNumber(r.se.se(0)) : "NA", 15) << right_aligned(status(sa2), 14) << "\n";
    out << right_aligned("Residual", 20) << right_aligned(formatResultNumber(se2), 15)
        << right_aligned(r.se_valid ? formatResultNumber(r.se.se(1)) : "NA", 15) << right_aligned(status(se2), 14) << "\n\n";
    out << "Heritability:\n" << "  h2: " << formatResultNumber(h2);
    if (r.se_valid) {
        out << "\tSE=" << formatResultNumber(r.se.se_h2);
        if (regularized) out << "\tSE_method=regularized_AI";
    }
    out << "\n";
    // Comes after the last write, so an exception while the report is being built leaves the set
    // uncommitted.
    files.commit();
}

// Solves for the effects first, then gathers coefficients, ANOVA and breeding values in one output
// set with a single commit at the end. The same C serves the prediction, the fixed-effect
// inference and the reliabilities, so all three rest on one solver.
void write_mme_uni_blup(const RunOptions& o, Logger& log, const SpMat& Ainv, const std::vector<std::string>& ids,
                        const DataPack1& pack, const Params1& params, CSolver& C,
                        const StandardisedPack1* fit_records, const Params1* fit_point) {
    log << "\n========== Step6: BLUP (EBV) + Fixed effects inference ==========\n";
    StandardisedPack1 own;
    if (fit_records == nullptr) {
        own = standardise_pack1(pack);
        fit_point = nullptr;  // a point on other records than these
    }
    // Refers to the caller's records or to the local copy without copying; the local one is
    // declared at function level so that it outlives this reference.
    const StandardisedPack1& standardised = fit_records != nullptr ? *fit_records : own;
    const SparseSinglePrediction prediction = predict_sparse_single_trait(Ainv, standardised, params, C, fit_point);
    // The variance components are already written; they stay.
    if (!prediction.blup.ok) throw NumericalFailure("BLUP solve failed.");

    OutputSet files;
    // A selected inverse the report takes under PCG serves the reliabilities
    // too; without them the report takes its cheapest exact route.
    SelectedInverse inverse;
    // The equations hold p fixed effects followed by N animals: p = 4 and N = 1000 make an order
    // of 1004. Residual degrees of freedom are records minus p, so 100 records leave 96.
    const bool anova_written =
        write_beta_and_anova_from_solver(files, o.out, pack.beta_names, prediction.blup.beta, C, pack.p,
                                         pack.p + pack.N, params.se2, pack.nobs - pack.p, log.console.out, log,
                                         prediction.beta_cov_scale, o.reliability ? &inverse : nullptr);
    ReliabilityStats reliability;
    // Must follow the fixed-effect report, which may have filled the inverse used here. An invalid
    // result costs only the reliability columns; the breeding values are still written.
    if (o.reliability) {
        reliability = sparse_single_trait_reliability(C, standardised, params, Ainv, log, fit_point, &inverse);
        if (!reliability.valid)
            log << "⚠️  Reliability requested but could not be calculated; EBV file will omit PEV/Reliability.\n";
    }
    const std::string ebv_path = o.out + ".ebv";
    write_ebv_table(files.open(ebv_path), prediction.blup.u, ids, reliability.valid ? &reliability : nullptr, "ID", "EBV");
    files.commit();
    // Called after the commit, because it announces the files as saved and may delete an old ANOVA
    // table.
    report_mme_fixed_effect_files(o.out, anova_written);
    log << "Saved EBV to: " << ebv_path << "\n";
}

// Takes no Logger: its lines go straight to standard output.
void report_mme_fixed_effect_files(const std::string& out, bool anova_written) {
    std::cout << "Saved fixed effects to: " << out << ".beta\n";
    if (anova_written) {
        std::cout << "Saved ANOVA table to: " << out << ".anova\n";
    } else {
        // An older run's table beside the new coefficients would mislead.
        std::error_code ec;
        // The error_code overload does not throw, so a table that is absent or cannot be deleted
        // does not fail a run whose results are already committed.
        std::filesystem::remove(out + ".anova", ec);
    }
}

}  // namespace quennix
