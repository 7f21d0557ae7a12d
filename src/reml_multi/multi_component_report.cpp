/*
 * Reports a fitted variance-component model in two places, the run log and a result file, and
 * writes the iteration trace as CSV. make_view derives the shared quantities once, and
 * write_sections then prints the same sections to both targets, with a Copy value choosing the
 * small differences in wording. writeMultiComponentResults ties this together: it validates the
 * estimates, logs the report, writes the files as one set and then clears an outdated trace. The
 * trace can also be written separately.
 */
#include "reml_multi/multi_component_report.h"

#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "core/number_text.h"
#include "core/output_file.h"
#include "core/run_log.h"
#include "report/result_header.h"

namespace quennix {

namespace {

// 1 / sqrt(2), which turns a z value into the argument of erf: erf(z / sqrt(2)) is the probability
// that a standard normal value lies within z of zero.
constexpr double INV_SQRT2 = 0.7071067811865475;

// The two copies of the report differ in small ways; everything else is shared.
enum class Copy { Log, File };

struct ReportView {
    // A reference, not a copy, so a view must not outlive the result it was made from.
    const MultiComponentREMLResult& r;
    int K;
    double total;  // sum of all components
    double e2;     // residual share
    std::string title_word;
    std::string title;
    std::string engine, step;
    std::string name(int k) const { return multi_reml_component_name(r.component_names, k); }
};

// The braces fill the members in the order of their declaration, so reordering ReportView means
// changing this list too. The last entry of sigma is the residual and is left out of K: variances
// {3, 1, 6} give K = 2, total = 10 and e2 = 0.6.
ReportView make_view(const MultiComponentREMLResult& r) {
    ReportView v{r, static_cast<int>(r.sigma.size()) - 1, r.sigma.sum(), 0.0, "", "", "", ""};
    v.e2 = r.sigma[v.K] / v.total;
    // Two variances mean one kernel plus the residual.
    v.title_word = r.sigma.size() == 2 ? "Single-Component" : "Multi-Component";
    v.title = v.title_word + " Analysis Results";
    const MethodBreakdown& names = known_method_breakdown(r.method);
    v.engine = names.engine;
    v.step = names.step;
    return v;
}

std::string fixed(double x, int decimals) { return result_fixed(x, decimals); }
// Variances and their SEs: two decimals from 1 up (the columns readers of
// these files parse), six significant digits below, so that a trait in large
// units does not print every component as 0.00.
std::string variance_text(double x) { return result_fixed_or_general(x, 2); }
// Gives the NA text for NaN and infinity, so that diagnostics which were not computed do not
// appear as numbers.
std::string sci(double x, int decimals) {
    return std::isfinite(x) ? detail::scientific_text(x, decimals) : std::string(RESULT_NA);
}

// A right-aligned table cell that keeps at least one blank before a number too
// wide for its column, so that columns never run together.
std::string cell(const std::string& text, std::size_t width) {
    // The comparison is strict: a text of exactly 12 characters in a column of 12 takes the second
    // branch and comes out 13 wide, since padding would leave no blank before it.
    return text.size() < width ? right_aligned(text, width) : " " + text;
}

std::string log_likelihood_line(const ReportView& v) {
    // The method decides this, not the value of logL, so a number left in that field is not
    // printed for HE regression.
    if (v.r.method == KnownRemlMethod::He) return "Log-Likelihood: NA (HE regression is not likelihood-based)";
    return "Log-Likelihood: " + fixed(v.r.logL, 2);
}

// Upper-tail normal probability of z as the report prints it.
std::string p_value_cell(double z) {
    // For z = 1.96, e is about 0.95 and p = (1 - 0.95) / 2 = 0.025, printed as 0.0250. A negative
    // z makes e negative and p larger than 0.5, as the test is one-sided.
    const double e = std::erf(z * INV_SQRT2);
    // This bound equals p < 1e-10. So close to 1, the subtraction 1 - e keeps few correct digits,
    // so a limit is printed instead of a value.
    if (e > 0.9999999998) return "< 1e-10";
    const double p = (1.0 - e) / 2.0;
    // Above 0.9998 p is below 1e-4, where four decimals would show little or nothing of it;
    // scientific form takes over there.
    return e > 0.9998 ? sci(p, 2) : fixed(p, 4);
}

// SE, z and p cells of a share, or three "NA".
std::string share_cells(double estimate, double se) {
    // Written as a negated comparison so that NaN is caught along with zero and negative values;
    // dividing by such an SE would give a meaningless z. With estimate 0.4 and SE 0.1 the cells
    // are 0.1000, 4.00 and 3.17e-05.
    if (!(se > 0.0)) return right_aligned("NA", 15) + right_aligned("NA", 12) + right_aligned("NA", 12);
    const double z = estimate / se;
    return cell(fixed(se, 4), 15) + cell(fixed(z, 2), 12) + cell(p_value_cell(z), 12);
}

void write_stochastic(std::ostream& out, const ReportView& v, Copy copy) {
    // A fit that used no random probes has no Monte Carlo error to report, so the whole section is
    // left out.
    if (v.r.probes_used <= 0) return;
    out << (copy == Copy::Log ? "--- Stochastic Diagnostics ---\n" : "Stochastic Diagnostics:\n");
    out << "Final probes used: " << v.r.probes_used << "\n";
    out << "Final MC SE(LogL): " << sci(v.r.mc_logL_se, 2) << "\n";
    out << "Final MC max SE(score): " << sci(v.r.mc_score_se_max, 2) << "\n";
    out << "Probe cap reached: " << (v.r.probe_cap_reached ? "Yes" : "No") << "\n";
    if (copy == Copy::Log) {
        out << "\n  Note: MC SE(LogL) is an absolute probe-noise scale. Quennix reuses common probes across "
               "iterations,\n        so step-to-step LogL differences are usually less noisy than this number "
               "suggests.\n\n";
    } else {
        out << "Note: MC SE(LogL) is an absolute probe-noise scale. Quennix reuses common probes across iterations,\n"
               "      so step-to-step LogL differences are usually less noisy than this number suggests.\n\n";
    }
}

void write_kernel_diagnostics(std::ostream& out, const ReportView& v, Copy copy) {
    // The correlations are optional: a vector that does not have exactly one entry per kernel
    // counts as not computed, and the section is skipped.
    if (v.r.kernel_corr_I.size() != v.K) return;
    out << (copy == Copy::Log ? "--- Kernel Diagnostics ---\n" : "Kernel Diagnostics:\n");
    out << "Centered Frobenius correlations. High |corr(K,I)| suggests confounding with residual variance.\n";
    out << right_aligned("Component", 20) << right_aligned("corr(K,I)", 15) << "\n" << std::string(35, '-') << "\n";
    for (int k = 0; k < v.K; ++k)
        out << right_aligned(v.name(k), 20) << cell(fixed(v.r.kernel_corr_I[k], 4), 15) << "\n";
    const Eigen::MatrixXd& pc = v.r.kernel_pair_corr;
    // A pairwise table needs at least two kernels and a complete K x K matrix; otherwise only the
    // correlations with the identity are shown.
    if (pc.rows() == v.K && pc.cols() == v.K && v.K > 1) {
        out << "\nPairwise kernel correlations:\n" << std::string(20, ' ');
        for (int k = 0; k < v.K; ++k) out << right_aligned(v.name(k), 12);
        out << "\n";
        for (int i = 0; i < v.K; ++i) {
            out << right_aligned(v.name(i), 20);
            for (int j = 0; j < v.K; ++j) out << cell(fixed(pc(i, j), 4), 12);
            out << "\n";
        }
    }
    out << "\n";
}

void write_warnings(std::ostream& out, const ReportView& v, Copy copy) {
    if (v.r.warnings.empty()) return;
    out << (copy == Copy::Log ? "--- Warnings ---\n" : "Warnings:\n");
    for (const auto& w : v.r.warnings) out << (copy == Copy::Log ? "⚠️  " : "  - ") << w << "\n";
    out << "\n";
}

void write_variance_table(std::ostream& out, const ReportView& v, Copy copy) {
    out << (copy == Copy::Log ? "--- Variance Components ---\n" : "Variance Components:\n");
    out << right_aligned("Component", 20) << right_aligned("Variance", 15) << right_aligned("SE", 15)
        << right_aligned("Status\n", 14) << std::string(64, '-') << "\n";
    // The flags are used only if there is one for each variance, residual included. With another
    // length no row is marked, rather than marking the wrong ones.
    const bool flags_usable = v.r.boundary_flags.size() == v.r.sigma.size();
    // Runs up to and including K, because the residual is the last entry of sigma and gets a row
    // of its own.
    for (int i = 0; i <= v.K; ++i) {
        // The SE vector may be shorter than sigma or empty; rows beyond its end take the NA
        // marker, and the cell shows a number only for an SE above zero.
        const double se = i < v.r.sigma_se.size() ? v.r.sigma_se[i] : MULTI_REML_NA_SE;
        const bool at_boundary = flags_usable && v.r.boundary_flags[i] != 0;
        out << right_aligned(i < v.K ? v.name(i) : std::string("Residual"), 20)
            << cell(variance_text(v.r.sigma[i]), 15) << cell(se > 0.0 ? variance_text(se) : "NA", 15)
            << right_aligned(at_boundary ? "Boundary" : "", 14) << "\n";
    }
    out << "\n";
}

void write_share_table(std::ostream& out, const ReportView& v, Copy copy) {
    out << (copy == Copy::Log ? "--- Variance Explained (as proportion of total) ---\n"
                              : "Variance Explained (as proportion of total):\n");
    const std::string rule(74, '-');
    out << right_aligned("Component", 20) << right_aligned("Proportion", 15) << right_aligned("SE", 15)
        << right_aligned("Z-score", 12) << right_aligned("P-value\n", 12) << rule << "\n";
    // The SEs may be missing, but h2 is read without a size test and must hold K entries.
    for (int k = 0; k < v.K; ++k) {
        const double se = k < v.r.h2_se.size() ? v.r.h2_se[k] : MULTI_REML_NA_SE;
        out << right_aligned(v.name(k), 20) << cell(fixed(v.r.h2[k], 4), 15) << share_cells(v.r.h2[k], se)
            << "\n";
    }
    out << right_aligned("Residual (e²)", 20) << cell(fixed(v.e2, 4), 15)
        << share_cells(v.e2, v.r.e2_se) << "\n";
    out << rule << "\n";
    // Both the total and its SE are taken from the fit. The SE cannot be had by adding up the rows
    // above, since the component estimates are correlated.
    out << right_aligned("Total h²", 20) << cell(fixed(v.r.total_h2, 4), 15)
        << share_cells(v.r.total_h2, v.r.total_h2_se) << "\n\n";
}

void write_notes(std::ostream& out, const ReportView& v, Copy copy) {
    out << "Note:\n  h² = genetic variance / total phenotypic variance\n"
        << "  e² = residual variance / total phenotypic variance\n"
        << "  Total variance = " << variance_text(v.total) << "\n";
    if (copy == Copy::Log) {
        // A genuine cross-check, because the two terms have different sources: e2 is derived from
        // sigma in make_view, while total_h2 comes with the result. For variances {3, 1, 6} a
        // consistent total_h2 is 0.4, and 0.6 + 0.4 prints as 1.0000.
        out << "  h² + e² should equal 1.0 (observed: " << fixed(v.e2 + v.r.total_h2, 4) << ")\n\n";
    } else {
        out << "  h² + e² = " << fixed(v.e2 + v.r.total_h2, 4) << "\n";
    }
}

// Everything after the lines on the method and the fit, in both copies.
void write_sections(std::ostream& out, const ReportView& v, Copy copy) {
    // The first three sections print nothing when their data are absent; the tables and the note
    // always appear.
    write_stochastic(out, v, copy);
    write_kernel_diagnostics(out, v, copy);
    write_warnings(out, v, copy);
    write_variance_table(out, v, copy);
    write_share_table(out, v, copy);
    write_notes(out, v, copy);
}

void write_log_block(Logger& log, const ReportView& v) {
    std::ostream& out = log.stream;
    const std::string rule(90, '=');
    out << "\n" << rule << "\n📊 " << v.title << "\n" << rule << "\n\n";
    writeMethodBreakdown(out, v.engine, v.step);
    // The boundary flag is tested first, so a fit that has both flags set is shown as a boundary
    // convergence and not as a plain yes.
    out << "Convergence: "
        << (v.r.boundary ? "⚠ Boundary convergence" : v.r.converged ? "✓ Yes" : "✗ No") << "\n";
    out << "Iterations: " << v.r.iterations << "\n" << log_likelihood_line(v) << "\n\n";
    write_sections(out, v, Copy::Log);
}

void write_result_file(std::ostream& out, const ReportView& v, const std::string& prefix) {
    // The warnings are handed to the header as well as printed in their own section further down.
    writeStandardResultHeader(out, v.title, v.engine, convergenceLabel(v.r.converged, v.r.boundary),
                              {{"Analysis", v.title_word}, {"Components", std::to_string(v.K)}, {"Output prefix", prefix}},
                              v.r.warnings);
    writeMethodBreakdown(out, v.engine, v.step);
    out << "\nIterations: " << v.r.iterations << "\n" << log_likelihood_line(v) << "\n\n";
    write_sections(out, v, Copy::File);
}

std::string csv_number(double x) { return detail::general_text(x, 12); }

// A file that does not exist is no error for std::filesystem::remove, so this is a quiet no-op on
// a first run. It throws only when the removal itself fails, since a leftover trace would be taken
// for part of the new results.
void remove_stale(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) throw std::runtime_error("Cannot remove the older output file " + path + ": " + ec.message());
}

}  // namespace

// Works on its own copy of the name, byte by byte, with explicit ASCII ranges so that the locale
// plays no part. A character of two UTF-8 bytes becomes two underscores, as in "h²" to "h__".
// Distinct names can meet: "A-1" and "A 1" both give "A_1".
std::string multi_reml_column_name(std::string name) {
    if (name.empty()) return "G";
    for (char& c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        const bool keep = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_';
        if (!keep) c = '_';
    }
    return name;
}

// K counts kernels without the residual, so a fit with two variances gets the single-component
// name.
std::string multi_component_result_path(const std::string& prefix, int K) {
    return prefix + (K == 1 ? ".variance_components.txt" : ".multi_component.txt");
}

std::string multi_reml_iteration_trace_path(const std::string& prefix) { return prefix + ".iteration.csv"; }

// The column names come from the final result and the values from each trace record, so every
// record must hold its variances in the same order, residual last. With K = 2 there are 12 fixed
// columns, two components and the residual, 15 in all.
void write_multi_reml_trace_rows(std::ostream& out, const MultiComponentREMLResult& result) {
    const int K = static_cast<int>(result.sigma.size()) - 1;
    out << "iter,logL,dLogL,NRfrac,rho,trust_radius,mc_logL_se,mc_score_se_max,probes_used,score_norm,active_count,"
           "accepted";
    for (int k = 0; k < K; ++k)
        out << "," << multi_reml_column_name(multi_reml_component_name(result.component_names, k));
    out << ",Residual\n";
    for (const auto& rec : result.trace) {
        out << rec.iter << "," << csv_number(rec.logL) << "," << csv_number(rec.dLogL) << "," << csv_number(rec.NRfrac)
            << "," << csv_number(rec.rho) << "," << csv_number(rec.trust_radius) << "," << csv_number(rec.mc_logL_se)
            << "," << csv_number(rec.mc_score_se_max) << "," << rec.probes_used << "," << csv_number(rec.score_norm)
            << "," << rec.active_count << "," << (rec.accepted ? 1 : 0);
        for (Eigen::Index i = 0; i < rec.sigma.size(); ++i) out << "," << csv_number(rec.sigma[i]);
        out << "\n";
    }
}

void writeMultiComponentResults(const MultiComponentREMLResult& result, const std::string& prefix, Logger& logger) {
    // At least one kernel variance and the residual are required; the views and file names below
    // rely on K being 1 or more.
    if (result.sigma.size() < 2) throw std::invalid_argument("writeMultiComponentResults: no variance components");
    std::vector<std::string> names;
    for (Eigen::Index i = 0; i + 1 < result.sigma.size(); ++i)
        names.push_back(multi_reml_component_name(result.component_names, static_cast<int>(i)));
    names.push_back("Residual");
    // Done before anything is logged or opened, so a failed fit leaves earlier output files
    // untouched. The names list follows sigma entry by entry, which lets the check identify the
    // estimate concerned.
    require_finite_estimates(result.sigma.data(), static_cast<std::size_t>(result.sigma.size()),
                             "A variance-component estimate", names);
    const ReportView view = make_view(result);
    // The log gets the full report before any file is opened, so the results remain readable there
    // if writing the files fails.
    write_log_block(logger, view);

    const std::string result_path = multi_component_result_path(prefix, view.K);
    const std::string trace_path = multi_reml_iteration_trace_path(prefix);
    // Result and trace belong to one set and are committed together after both have been written.
    OutputSet files;
    write_result_file(files.open(result_path), view, prefix);
    const bool with_trace = !result.trace.empty();
    if (with_trace) write_multi_reml_trace_rows(files.open(trace_path), result);
    // Comes before the removal of an old trace, so that nothing from an earlier run is deleted
    // until the new results are in place.
    files.commit();
    // A trace from an earlier run would otherwise sit beside this run's results.
    if (!with_trace) remove_stale(trace_path);

    logger << "✓ Results saved to: " << result_path << "\n";
    if (with_trace) logger << "✓ Iteration trace saved to: " << trace_path << "\n";
}

void write_multi_reml_iteration_trace_csv(const MultiComponentREMLResult& result, const std::string& prefix,
                                          Logger& logger) {
    // With no trace or no variances this writes and logs nothing, and files already present stay
    // as they are. The size test also keeps K in the row writer from becoming -1.
    if (result.trace.empty() || result.sigma.size() == 0) return;
    const std::string trace_path = multi_reml_iteration_trace_path(prefix);
    OutputSet files;
    write_multi_reml_trace_rows(files.open(trace_path), result);
    files.commit();
    logger << "✓ Iteration trace saved to: " << trace_path << "\n";
}

}  // namespace quennix
