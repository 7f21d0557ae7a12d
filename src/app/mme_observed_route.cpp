// The observed-only route of the single-trait sparse MME REML: the variance
// components from dense REML on A22, the relationship block of the animals with
// records, then the BLUP of every animal with the full inverse.
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/dense_single_trait_mode.h"
#include "app/mme_observed_guard.h"
#include "app/mme_single_trait.h"
#include "core/errors.h"
#include "core/number_text.h"
#include "core/output_file.h"
#include "reml_single/dense_method_dispatch.h"
#include "report/boundary.h"
#include "report/result_header.h"

namespace quennix {

namespace {

const std::string OBSERVED_RULE(90, '=');
constexpr const char* NOT_CONVERGED =
    "REML did not satisfy convergence criteria; variance components should be interpreted cautiously.";
constexpr const char* NO_LOGL = "Log-Likelihood: NA (legacy dense single-trait methods report h2/variance components only)\n\n";

std::string observed_plain(double x) { return detail::general_text(x, 6); }

// What the route hands to its report.
struct ObservedRouteResult {
    // Carries the variances, h2 and their standard errors together with the ok, valid and
    // converged flags; the route tests the first two before reporting, and the report tests the
    // third.
    DenseSingleTraitSummaryResult dense;
    // Where A22 was obtained, in the loader's words; it opens the method line and fills the "REML
    // stage" entry.
    std::string source;
    // Remarks of the A22 loader, repeated both in the log and among the warnings of the result
    // file.
    std::vector<std::string> notes;
    std::string method_label;  // the dense method's name
};

// Reports one fit twice, first in the log and then in the ".variance_components.txt" file. Both
// take their method text, convergence label and boundary diagnosis from the same local values, so
// a change to one of these reaches both places.
void report_mme_uni_observed(const RunOptions& o, Logger& log, const DataPack1& pack, const ObservedRouteResult& r) {
    const double sa2 = r.dense.sigma_a2, se2 = r.dense.sigma_e2, h2 = r.dense.h2;
    // Both variances are judged together; the outcome feeds the convergence label, the log, the
    // warnings and the Status column below.
    const BoundaryDiagnostic boundary = diagnoseVarianceBoundary({{"Genetic", sa2}, {"Residual", se2}});
    // The dense method's own verdict: an unconverged fit is never reported as converged.
    const std::string label =
        mme_uni_convergence_label(r.dense.converged, boundary.flagged, r.dense.converged, false);
    const std::string method = r.source + " -> dense REML [" + r.method_label + "]";

    log << "\n" << OBSERVED_RULE << "\n📊 Univariate REML Analysis Results (observed-only dense A22 -> full Ainv BLUP)\n"
        << OBSERVED_RULE << "\n";
    log << "Method: " << method << "\n" << "Convergence: " << label << "\n" << NO_LOGL;
    log << "--- Variance Components ---\n"
        << "Var(G)\t" << observed_plain(sa2) << "\tSE=" << formatResultNumber(r.dense.se_sigma_a2) << "\n"
        << "Var(E)\t" << observed_plain(se2) << "\tSE=" << formatResultNumber(r.dense.se_sigma_e2) << "\n";
    if (boundary.flagged) writeBoundaryDiagnostic(log, boundary);
    if (!r.dense.converged) log << "⚠️  " << NOT_CONVERGED << "\n";
    for (const std::string& note : r.notes) log << "⚠️  " << note << "\n";
    log << "\n--- Heritability ---\n" << "h²\t" << observed_plain(h2) << "\tSE=" << formatResultNumber(r.dense.se_h2) << "\n"
        << OBSERVED_RULE << "\n";

    // The file lists its warnings in the order in which the log gave them: boundary messages, then
    // the convergence caution, then the loader's notes.
    std::vector<std::string> warnings = boundary.messages;
    if (!r.dense.converged) warnings.push_back(NOT_CONVERGED);
    warnings.insert(warnings.end(), r.notes.begin(), r.notes.end());
    // Positions are stored from zero and shown from one, so a phe_pos of 2 is printed as 3. The
    // mode entry has just two wordings: whatever is not the forced observed-only mode appears as
    // "auto".
    const std::vector<std::pair<std::string, std::string>> summary = {
        {"Analysis", "MME single-trait REML"},
        {"REML stage", r.source},
        {"Phenotype file", o.phefile},
        {"Ainv/Hinv prefix", o.kin_file},
        {"Phenotype position", std::to_string(o.phe_pos + 1)},
        {"Effective records", std::to_string(pack.nobs)},
        {"Total animals", std::to_string(pack.N)},
        {"Fixed effects", std::to_string(pack.p)},
        {"MME REML mode", o.mme_reml_mode == MME_REML_OBSERVED_ONLY ? "observed-only" : "auto"},
        {"Prediction stage", o.predict_single ? "Full Ainv MME BLUP" : "Not requested"},
        {"Output prefix", o.out},
    };
    const double total = sa2 + se2;
    // The threshold depends on the sum of both variances, so it is relative to the size of this
    // fit and has to be computed from the same sa2 and se2 that the table shows.
    const double threshold = variance_boundary_threshold(total);
    // A row is marked only when the joint diagnosis flagged the fit and its own variance is at or
    // below the threshold, which shows the reader which component caused the flag. An unflagged
    // fit leaves the column blank even for a small variance.
    const auto status = [&](double variance) -> std::string {
        return boundary.flagged && variance <= threshold ? "Boundary" : "";
    };
    OutputSet files;
    std::ostream& out = files.open(o.out + ".variance_components.txt");
    writeStandardResultHeader(out, "Single-Trait MME REML Analysis Results", method, label, summary, warnings);
    out << NO_LOGL << "Variance Components:\n";
    // The field widths 20, 15, 15 and 14 add up to the 64 dashes of the rule; the two rows below
    // use the same widths, so a change to one has to be made in all of them.
    out << right_aligned("Component", 20) << right_aligned("Variance", 15) << right_aligned("SE", 15)
        << right_aligned("Status\n", 14) << std::string(64, '-') << "\n";
    out << right_aligned("Genetic", 20) << right_aligned(formatResultNumber(sa2), 15)
        << right_aligned(formatResultNumber(r.dense.se_sigma_a2), 15) << right_aligned(status(sa2), 14) << "\n";
    out << right_aligned("Residual", 20) << right_aligned(formatResultNumber(se2), 15)
        << right_aligned(formatResultNumber(r.dense.se_sigma_e2), 15) << right_aligned(status(se2), 14) << "\n\n";
    out << "Heritability:\n" << "  h2: " << formatResultNumber(h2) << "\tSE=" << formatResultNumber(r.dense.se_h2)
        << "\n";
    // The commit comes last, after the heritability lines, so the set is handed over with its text
    // complete.
    files.commit();
}

}  // namespace

// Works in a fixed order: load A22, fit it densely, check the fit, report it, then predict if
// asked. Errors are not caught here but passed to the caller, and the report is reached only by a
// fit that passed its check.
void run_mme_uni_observed_route(const RunOptions& o, Logger& log, const SpMat& Ainv, double ainv_scale,
                                const std::vector<std::string>& ids, const SparseInverseSolver& Asolver,
                                const MMESolverSettings& settings, const DataPack1& pack) {
    log << "\n========== Observed-only REML acceleration ==========\n"
        << "   MME REML mode: " << (o.mme_reml_mode == MME_REML_OBSERVED_ONLY ? "observed-only" : "auto")
        << (o.mme_reml_mode == MME_REML_AUTO ? " (auto-selected)" : " (forced)") << "\n"
        << "   N_all / M_used = " << pack.N << " / " << pack.nobs << "\n"
        << "   Strategy: estimate variance components on observed A22, then reuse them for full Ainv BLUP.\n"
        << "   This matches the usual N >> M pedigree workflow more closely than full-MME REML.\n";
    // The records were checked (status 1 on refusal) by the mode before any route ran.
    const Eigen::MatrixXd X(pack.X);
    // The block is requested for pack.used_animals and comes in that order, while y and X are
    // paired with it by row position alone; the records therefore have to follow the same order.
    ObservedA22BuildResult a22 = load_observed_A22_logged(o, Ainv, ainv_scale, ids, Asolver, pack.used_animals, log);

    ObservedRouteResult r;
    r.source = std::move(a22.source);
    r.notes = std::move(a22.notes);
    // Without a chosen method the observed block is fitted by Cholesky.
    const DenseRemlMethod dense_method = o.var_method_given ? o.var_method : DenseRemlMethod::Cholesky;
    r.method_label = dense_reml_method_name(dense_method);
    log << "\n🏃 Start observed-only dense REML on A22!\n\n";
    if (o.precision == PRECISION_FLOAT32) {
        log << "   Compute precision: float32 observed A22 storage; REML scalars remain float64\n";
        const Eigen::MatrixXf A22f = a22.A22.cast<float>();
        // Drops the double block before the fit starts, so that it does not occupy memory
        // alongside the float copy. With 10000 animals the double block takes 800 MB and the copy
        // 400 MB: both exist during the cast, just the copy during the fit.
        a22.A22 = Eigen::MatrixXd();
        r.dense = run_dense_single_trait_reml_method(log, A22f, X, pack.y, dense_method, r.method_label,
                                                     dense_reml_settings(o));
    } else {
        r.dense = run_dense_single_trait_reml_method(log, a22.A22, X, pack.y, dense_method, r.method_label,
                                                     dense_reml_settings(o));
    }
    // A fit without two positive components has nothing to hand to the BLUP.
    if (!r.dense.ok || !r.dense.valid) throw std::runtime_error("Observed-only dense REML failed");

    report_mme_uni_observed(o, log, pack, r);
    // The prediction takes the two variances as they were estimated on A22; nothing is estimated
    // again on the full inverse. The coefficient solver is set up here because the dense fit had
    // no use for it.
    if (o.predict_single) {
        CSolver C;
        configure_csolver(C, settings);
        write_mme_uni_blup(o, log, Ainv, ids, pack, Params1{r.dense.sigma_a2, r.dense.sigma_e2, true}, C);
    }
}

}  // namespace quennix
