/*
 * Turns a fitted variance-component record into one report and writes it twice, to the run log and
 * to a result file. The public writers differ only in the model they pass to write_results, which
 * builds a ModelView holding the model's names and index layout. The estimates are checked before
 * anything is printed, then write_body renders the same text to the log and to the file. The
 * result file and the optional iteration trace go through one output set, so they are committed
 * together. The view refers to the caller's result and must not outlive it.
 */
#include "reml_maternal/model_results.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <tuple>

#include "core/number_text.h"
#include "core/output_file.h"
#include "core/run_log.h"
#include "report/boundary.h"
#include "report/result_header.h"
#include "reml_multi/multi_component_report.h"

namespace quennix {

namespace {

// Selects the wording, the ratio names and the notes. Only MaternalGenetic can also change the
// variance layout, through its covariance row.
enum class Model { Repeatability, MaternalEnv, MaternalGenetic };

// One line of the ratio table, printed in the order ratio_rows lists them.
struct Ratio {
    std::string name;
    double estimate;
    double se;  // not positive: NA
};

// What differs between the models; everything else is one layout.
struct ModelView {
    Model model;
    // Held by reference, so the fit record has to stay alive as long as the view.
    const MultiComponentREMLResult& r;
    std::string word;                       // "Repeatability", "Maternal-environment", "Maternal-genetic"
    std::string title;
    // Row j labels sigma[j], so the order here must match the order of the variances in the fit.
    std::vector<std::string> rows;          // variance table rows, residual last
    Eigen::Index residual = 2;              // index of the residual variance in sigma
    bool with_covariance = false;           // maternal genetic with four or more variances
};

// The parameter is unsigned char because std::tolower is undefined for a negative char, which
// bytes of UTF-8 text can be.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The key "Analysis" is matched exactly while its value is lowered first, so "Test-Day model"
// selects the test-day title. When the key occurs more than once, one matching value is enough.
std::string repeatability_title(const InputSummary& summary) {
    for (const auto& [label, value] : summary)
        if (label == "Analysis" && lower(value).find("test-day") != std::string::npos)
            return "Single-Trait Test-Day Repeatability Model Results";
    return "Single-Trait Repeatability Model Results";
}

// The summary is read only for the repeatability title; the other models ignore it, so an empty
// one will do for them.
ModelView make_view(Model model, const MultiComponentREMLResult& r, const InputSummary& summary) {
    ModelView v{model, r, "", "", {}, 2, false};
    switch (model) {
        case Model::Repeatability:
            v.word = "Repeatability";
            v.title = repeatability_title(summary);
            v.rows = {"Genetic", "PermanentEnv", "Residual"};
            break;
        case Model::MaternalEnv:
            v.word = "Maternal-environment";
            v.title = "Single-Trait Maternal Environment Model Results";
            v.rows = {"Genetic", "MaternalEnv", "Residual"};
            break;
        case Model::MaternalGenetic:
            v.word = "Maternal-genetic";
            v.title = "Single-Trait Maternal Genetic Model Results";
            // The size of sigma decides the layout. Three values mean Genetic, MaternalGenetic,
            // Residual; with four, index 2 is the covariance and the residual moves to index 3.
            v.with_covariance = r.sigma.size() >= 4;
            v.rows = v.with_covariance
                         ? std::vector<std::string>{"Genetic", "MaternalGenetic", "DirectMaternalCov", "Residual"}
                         : std::vector<std::string>{"Genetic", "MaternalGenetic", "Residual"};
            v.residual = v.with_covariance ? 3 : 2;
            break;
    }
    return v;
}

// Lets a standard-error vector be shorter than the estimates: missing entries become the NA value
// instead of an out-of-range read. Only the upper bound is tested, so i must not be negative.
double entry_or_na(const Eigen::VectorXd& v, Eigen::Index i) { return i < v.size() ? v[i] : MULTI_REML_NA_SE; }

// The comparison is also false for NaN, so a zero, negative or NaN standard error prints as NA.
std::string se_text(double se) { return se > 0.0 ? formatResultNumber(se) : std::string(RESULT_NA); }

// Valid only for the layout with a covariance, where s[2] is that covariance. With variances 4 and
// 1 and covariance -1 the result is -1 / sqrt(4) = -0.5. The floor keeps the root real and nonzero
// when a variance is zero or the product is negative; the result is not clamped to [-1, 1].
double direct_maternal_correlation(const Eigen::VectorXd& s) {
    return s[2] / std::sqrt(std::max(s[0] * s[1], 1e-30));
}

// Needs at least three variances and two entries in h2, which write_body checks before calling.
std::vector<Ratio> ratio_rows(const ModelView& v) {
    const MultiComponentREMLResult& r = v.r;
    const Eigen::VectorXd& s = r.sigma;
    const double h2 = r.h2[0], h2_se = entry_or_na(r.h2_se, 0);
    const double second = r.h2[1], second_se = entry_or_na(r.h2_se, 1);
    if (v.with_covariance) {
        // The fit's own correlation is preferred; it is computed from the variances only when h2
        // has no third entry.
        const double r_am = r.h2.size() >= 3 ? r.h2[2] : direct_maternal_correlation(s);
        // The residual share is one minus the total, and subtracting from a constant leaves the
        // standard error unchanged, so e2 and h2+m2 show the same one.
        return {{"h2", h2, h2_se},
                {"m2", second, second_se},
                {"e2", 1.0 - r.total_h2, r.total_h2_se},
                {"h2+m2", r.total_h2, r.total_h2_se},
                {"r_am", r_am, entry_or_na(r.h2_se, 2)}};
    }
    // The floor avoids a division by zero when all three variances are zero.
    const double T = std::max(s[0] + s[1] + s[2], 1e-30);
    // SE(e2) = SE(1 - sum of the other shares): the engines' delta-method SE of
    // the residual share; sigma_e's own SE over T only where that is missing.
    const double sigma_e_se = entry_or_na(r.sigma_se, 2);
    // In the fallback, a residual standard error of 0.2 with T = 4 gives 0.05. This treats T as
    // fixed, so it is only an approximation of the share's standard error.
    const double e2_se = r.e2_se > 0.0 ? r.e2_se : (sigma_e_se > 0.0 ? sigma_e_se / T : MULTI_REML_NA_SE);
    const char* second_name = v.model == Model::Repeatability ? "pe2" : v.model == Model::MaternalEnv ? "c2" : "m2";
    const char* total_name =
        v.model == Model::Repeatability ? "repeatability" : v.model == Model::MaternalEnv ? "h2+c2" : "h2+m2";
    return {{"h2", h2, h2_se}, {second_name, second, second_se}, {"e2", s[2] / T, e2_se},
            {total_name, r.total_h2, r.total_h2_se}};
}

// Explains the ratio names printed above it and closes with the denominator, so the wording has to
// follow any change in ratio_rows.
void write_notes(std::ostream& out, const ModelView& v) {
    const Eigen::VectorXd& s = v.r.sigma;
    out << "Note:\n";
    switch (v.model) {
        case Model::Repeatability:
            out << "  h2  = genetic variance / total phenotypic variance\n"
                << "  pe2 = permanent environment variance / total phenotypic variance\n"
                << "  e2  = residual variance / total phenotypic variance\n"
                << "  repeatability = h2 + pe2\n";
            break;
        case Model::MaternalEnv:
            out << "  h2 = direct genetic variance / total phenotypic variance\n"
                << "  c2 = maternal environment variance / total phenotypic variance\n"
                << "  e2 = residual variance / total phenotypic variance\n"
                << "  h2+c2 = non-residual variance share\n";
            break;
        case Model::MaternalGenetic:
            // This layout returns early because the shared last line would add s[2], the
            // covariance, in place of the residual. For sigma 4, 1, -1, 5 the denominator is 4 + 1
            // + 5 = 10.
            if (v.with_covariance) {
                out << "  h2 = direct genetic variance share using sa2 / (sa2 + sm2 + se2)\n"
                    << "  m2 = maternal genetic variance share using sm2 / (sa2 + sm2 + se2)\n"
                    << "  e2 = residual variance share using se2 / (sa2 + sm2 + se2)\n"
                    << "  DirectMaternalCov is the covariance term sigma_am and is reported separately\n"
                    << "  r_am = sigma_am / sqrt(sa2 * sm2)\n"
                    << "  Simple variance-share denominator (sa2 + sm2 + se2) = "
                    << formatResultNumber(std::max(s[0] + s[1] + s[3], 1e-30)) << "\n";
                return;
            }
            out << "  h2 = direct genetic variance / total phenotypic variance\n"
                << "  m2 = maternal genetic variance / total phenotypic variance\n"
                << "  e2 = residual variance / total phenotypic variance\n"
                << "  h2+m2 = non-residual variance share\n";
            break;
    }
    out << "  Total variance = " << formatResultNumber(std::max(s[0] + s[1] + s[2], 1e-30)) << "\n";
}

// Writes everything below the header, identically for log and file. A record that is too short
// gives a one-line message instead of an exception, which matters for writeMaternalGeneticBody,
// where no earlier size check runs.
void write_body(std::ostream& out, const ModelView& v) {
    const MultiComponentREMLResult& r = v.r;
    if (!(r.sigma.size() > 2 && r.h2.size() > 1)) {
        out << v.word << " result is unavailable.\n";
        return;
    }
    out << "Iterations: " << r.iterations << "\n";
    if (r.method == KnownRemlMethod::He)
        out << "Log-Likelihood: NA (HE regression is not likelihood-based)\n\n";
    else
        out << "Log-Likelihood: " << result_fixed(r.logL, 4) << "\n\n";

    // The rule lengths are the sums of the column widths: 20 + 15 + 15 + 14 = 64 here and 20 + 15
    // + 15 = 50 for the ratios. Change them together.
    out << "Variance Components:\n"
        << right_aligned("Component", 20) << right_aligned("Variance", 15) << right_aligned("SE", 15)
        << right_aligned("Status\n", 14) << std::string(64, '-') << "\n";
    const auto R = static_cast<Eigen::Index>(v.rows.size());
    // Flags are used only when there is one for every row; a shorter vector is ignored as a whole,
    // leaving the status column blank.
    const bool flags_usable = r.boundary_flags.size() >= R;
    for (Eigen::Index j = 0; j < R; ++j) {
        const bool at_boundary = flags_usable && r.boundary_flags[j] != 0;
        out << right_aligned(v.rows[static_cast<std::size_t>(j)], 20) << right_aligned(formatResultNumber(r.sigma[j]), 15)
            << right_aligned(se_text(entry_or_na(r.sigma_se, j)), 15)
            << right_aligned(at_boundary ? "Boundary" : "", 14) << "\n";
    }
    out << "\nVariance Ratios:\n"
        << right_aligned("Parameter", 20) << right_aligned("Estimate", 15) << right_aligned("SE\n", 15)
        << std::string(50, '-') << "\n";
    for (const Ratio& row : ratio_rows(v))
        out << right_aligned(row.name, 20) << right_aligned(formatResultNumber(row.estimate), 15)
            << right_aligned(se_text(row.se), 15) << "\n";
    out << "\n";
    write_notes(out, v);
}

// Expects at least three variances. The covariance is left out of the variance check, since a
// negative value is legitimate there, and is judged through the correlation instead.
BoundaryDiagnostic diagnose(const ModelView& v) {
    const Eigen::VectorXd& s = v.r.sigma;
    BoundaryDiagnostic d =
        diagnoseVarianceBoundary({{"Genetic", s[0]}, {v.rows[1], s[1]}, {"Residual", s[v.residual]}});
    // Both variances must be positive, otherwise the floor inside the correlation could turn a
    // tiny covariance into a huge ratio. Variances 4 and 1 with covariance 1.999 give 0.9995 and
    // are flagged.
    if (v.with_covariance && s[0] > 0.0 && s[1] > 0.0 && std::fabs(direct_maternal_correlation(s)) > 0.999) {
        d.flagged = true;
        d.messages.push_back(
            "Direct-maternal genetic correlation is near +/-1; the correlated genetic block is close to a boundary.");
    }
    return d;
}

// Shared path of the three writers. The checks come first, so a rejected result leaves neither a
// log block nor a file; the log block comes before the files, so it is still there when writing
// them fails.
void write_results(Model model, const MultiComponentREMLResult& result, const std::string& prefix,
                   const InputSummary& summary, Logger& logger) {
    const ModelView v = make_view(model, result, summary);
    if (result.sigma.size() <= 2)
        throw std::runtime_error(v.word +
                                 " result is unavailable because fewer than 3 variance components were returned.");
    // Runs before the diagnosis and the formatting, both of which compute with these values.
    require_finite_estimates(result.sigma.data(), static_cast<std::size_t>(result.sigma.size()),
                             "A variance-component estimate", {});
    const BoundaryDiagnostic diagnosis = diagnose(v);
    // A copy, because the result is const and the diagnosis messages are added for the file
    // header. The log shows the diagnosis in its own block.
    std::vector<std::string> warnings = result.warnings;
    warnings.insert(warnings.end(), diagnosis.messages.begin(), diagnosis.messages.end());
    // Either the fit or the check made here can mark the result as lying on a boundary, and this
    // feeds the convergence label.
    const bool boundary = result.boundary || diagnosis.flagged;
    const MethodBreakdown& known = known_method_breakdown(result.method);
    std::string engine = known.engine, step = known.step;
    // Only a Reml result has its label split into engine and step; the other methods keep the
    // names from the known breakdown even when they carry a label.
    if (!result.method_label.empty() && result.method == KnownRemlMethod::Reml)
        std::tie(engine, step) = splitMethodAndStep(result.method_label);
    const std::string method_line = result.method_label.empty() ? engine : result.method_label;
    const std::string convergence = convergenceLabel(result.converged, boundary);

    std::ostream& log = logger.stream;
    const std::string rule(80, '=');
    log << "\n" << rule << "\n📊 " << v.title << "\n" << rule << "\n";
    writeMethodBreakdown(log, engine, step);
    log << "Convergence: " << convergence << "\n";
    if (diagnosis.flagged) writeBoundaryDiagnostic(log, diagnosis);
    log << "\n";
    write_body(log, v);
    log << rule << "\n";

    const std::string result_path = model_result_path(prefix);
    const std::string trace_path = multi_reml_iteration_trace_path(prefix);
    // Both files belong to this set and take effect at commit, so an exception before that point
    // publishes neither.
    OutputSet files;
    std::ostream& out = files.open(result_path, std::ios::out, "Cannot write the result file: " + result_path);
    writeStandardResultHeader(out, v.title, method_line, convergence, summary, warnings);
    writeMethodBreakdown(out, engine, step);
    out << "\n";
    write_body(out, v);
    // The trace is opened only when there are rows, so an empty trace does not produce a file.
    const bool with_trace = !result.trace.empty();
    if (with_trace) write_multi_reml_trace_rows(files.open(trace_path), result);
    files.commit();
    if (!with_trace) {
        // A trace of an earlier run would otherwise sit beside these results.
        std::error_code ec;
        // A file that does not exist is not an error for this overload; ec is set only when an
        // existing trace could not be removed. By then the new results are already committed.
        std::filesystem::remove(trace_path, ec);
        if (ec) throw std::runtime_error("Cannot remove the older output file " + trace_path + ": " + ec.message());
    }
    // Logged after the commit and the clean-up, so the message appears only once the file is in
    // place.
    logger << "✓ Results saved to: " << result_path << "\n";
    if (with_trace) logger << "✓ Iteration trace saved to: " << trace_path << "\n";
}

}  // namespace

std::string model_result_path(const std::string& prefix) { return prefix + ".variance_components.txt"; }

void writeRepeatabilityResults(const MultiComponentREMLResult& result, const std::string& prefix,
                               const InputSummary& input_summary, Logger& logger) {
    write_results(Model::Repeatability, result, prefix, input_summary, logger);
}

void writeMaternalEnvResults(const MultiComponentREMLResult& result, const std::string& prefix,
                             const InputSummary& input_summary, Logger& logger) {
    write_results(Model::MaternalEnv, result, prefix, input_summary, logger);
}

void writeMaternalGeneticResults(const MultiComponentREMLResult& result, const std::string& prefix,
                                 const InputSummary& input_summary, Logger& logger) {
    write_results(Model::MaternalGenetic, result, prefix, input_summary, logger);
}

// The empty summary is enough because the body prints no title.
void writeMaternalGeneticBody(std::ostream& out, const MultiComponentREMLResult& result) {
    write_body(out, make_view(Model::MaternalGenetic, result, {}));
}

void writeMaternalGeneticBody(Logger& logger, const MultiComponentREMLResult& result) {
    writeMaternalGeneticBody(logger.stream, result);
}

}  // namespace quennix
