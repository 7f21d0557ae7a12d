/*
 * Reports a finished fit twice over, as an aligned summary in the run log and as a tab-separated
 * result file, and writes the optimiser's steps as CSV. The public writer first derives the
 * identifiability diagnostic, the variance curve and the 305-day summary from the data and the
 * final evaluation, then passes the same objects to both reports, so neither computes a variance
 * of its own. The curve comes from the single-day variance function, which is also callable from
 * outside. Both files belong to one output set that is committed after the last write.
 */
#include "testday/rr_results.h"

#include <algorithm>
#include <limits>
#include <ostream>

#include "core/number_text.h"
#include "core/output_file.h"
#include "core/run_log.h"
#include "report/result_header.h"
#include "testday/legendre_basis.h"
#include "testday/residual_classes.h"
#include "testday/rr_cumulative.h"
#include "testday/rr_identifiability.h"

namespace quennix {

namespace {

const std::string RULE_80(80, '=');

// Gives the tables one number format. The log prints the log-likelihood, the DIM range and a
// single residual variance through number_text instead, so these can read differently there than
// in the result file.
std::string fmt(double x) { return formatResultNumber(x); }

// One row of the curve table: the day in raw DIM units, before scaling, with the variances found
// there.
struct CurvePoint {
    double dim;
    RRPointVariance v;
};

// Evaluates each grid day on its own from the observed DIM range, the two covariance matrices and
// the class variances. An empty grid gives an empty curve, and both reports then leave the table
// out, heading included.
std::vector<CurvePoint> variance_curve(const DenseTestDayRRData& data, const TestDayRRDenseEval& e) {
    std::vector<CurvePoint> curve;
    for (double d : build_test_day_curve_grid(data.dim_min, data.dim_max))
        curve.push_back({d, rr_variance_at_dim(data, e.Ka, e.Kpe, e.resid_var, d)});
    return curve;
}

// The comparisons are strict: data that start exactly on RR_FIRST_DAY and end exactly on
// RR_LAST_DAY do not count as extrapolated, while one uncovered day at either end is enough.
bool extrapolates(const DenseTestDayRRData& data) {
    return data.dim_min > RR_FIRST_DAY || data.dim_max < RR_LAST_DAY;
}

// Prints what the caller has already computed, writing straight to the logger's stream. A new
// quantity should be derived in write_test_day_rr_results and passed to both reports, so that log
// and file cannot drift apart.
void write_log_summary(Logger& logger, const TestDayRRDenseFit& fit, const DenseTestDayRRData& data,
                       const TestDayRRIdentifiabilityDiagnostic& diag,
                       const std::pair<std::string, std::string>& method, const std::vector<CurvePoint>& curve,
                       const RR305Summary& s305) {
    std::ostream& log = logger.stream;
    const TestDayRRDenseEval& e = fit.eval;
    log << "\n" << RULE_80 << "\n📊 " << RR_RESULTS_TITLE << "\n" << RULE_80 << "\n";
    writeMethodBreakdown(log, method.first, method.second);
    log << "Convergence: " << convergenceLabel(fit.converged, false) << "\n";
    if (!fit.convergence_reason.empty()) log << "Convergence reason: " << fit.convergence_reason << "\n";
    log << "Iterations: " << fit.iterations << "\n";
    log << "Log-Likelihood: " << number_text(fit.logL) << "\n";
    log << "RR order: " << fit.order << "\n";
    log << "DIM scaling: raw [" << number_text(data.dim_min) << ", " << number_text(data.dim_max)
        << "] -> [-1, 1]\n\n";
    log << "Identifiability: " << diag.severity << "\n";
    if (diag.has_htd)
        log << "HTD levels: " << diag.htd_levels << " (records per HTD min/mean/max = " << diag.htd_min_records << "/"
            << fmt(diag.htd_mean_records) << "/" << diag.htd_max_records << ")\n";
    // The position in class_counts is the zero-based class index from which the label is made, so
    // the counts must stay in class order.
    log << "Residual DIM class counts:";
    for (std::size_t c = 0; c < diag.class_counts.size(); ++c)
        log << " " << format_rr_residual_class_label(data, static_cast<int>(c)) << "=" << diag.class_counts[c];
    log << "\n";
    log << "Accepted step reasons:";
    for (const auto& [reason, count] : diag.reason_counts) log << " " << reason << "=" << count;
    log << "\n";
    log << "Ka eigenspectrum: min=" << fmt(diag.ka_eig_min) << ", max=" << fmt(diag.ka_eig_max)
        << ", cond≈" << fmt(diag.ka_cond) << "\n";
    log << "Kpe eigenspectrum: min=" << fmt(diag.kpe_eig_min) << ", max=" << fmt(diag.kpe_eig_max)
        << ", cond≈" << fmt(diag.kpe_cond) << "\n";
    // Only the diagnostic's warnings are listed here. The result file's header carries the fit's
    // own warnings as well.
    if (!diag.warnings.empty()) {
        log << "RR identifiability warnings:\n";
        for (const std::string& w : diag.warnings) log << "  ⚠️  " << w << "\n";
    }
    if (!diag.recommendations.empty()) {
        log << "RR recommendations:\n";
        for (const std::string& r : diag.recommendations) log << "  - " << r << "\n";
    }
    // The matrices go through Eigen's stream operator here, so their digits follow the stream's
    // settings and not fmt, which the result file applies to each element.
    log << "\nGenetic covariance (Ka):\n" << e.Ka << "\n\n";
    log << "Permanent-environment covariance (Kpe):\n" << e.Kpe << "\n\n";
    // With several classes each variance gets its own line. With one class the mean over classes
    // is that class's variance, so a single line says it all.
    if (data.n_classes > 1) {
        log << "Residual variances by DIM class:\n";
        for (Eigen::Index c = 0; c < e.resid_var.size(); ++c)
            log << "  " << format_rr_residual_class_label(data, static_cast<int>(c)) << ": " << fmt(e.resid_var[c])
                << "\n";
    } else {
        log << "Residual variance: " << number_text(e.mean_resid_var) << "\n";
    }
    if (!curve.empty()) {
        log << "\nVariance curve by DIM:\n";
        // The newline is part of the last heading's text, so no separate line end follows. Widths
        // must match those of the rows below: 10 for the day, 15 for each variance and 12 for each
        // ratio.
        log << right_aligned("DIM", 10) << right_aligned("VarG", 15) << right_aligned("VarPE", 15)
            << right_aligned("Residual", 15) << right_aligned("Total", 15) << right_aligned("h2", 12)
            << right_aligned("pe2", 12) << right_aligned("rpt\n", 12);
        for (const CurvePoint& p : curve)
            log << right_aligned(fmt(p.dim), 10) << right_aligned(fmt(p.v.var_g), 15)
                << right_aligned(fmt(p.v.var_pe), 15) << right_aligned(fmt(p.v.residual), 15)
                << right_aligned(fmt(p.v.total), 15) << right_aligned(fmt(p.v.h2), 12)
                << right_aligned(fmt(p.v.pe2), 12) << right_aligned(fmt(p.v.repeatability), 12) << "\n";
    }
    // Written even when the curve is empty, since the summary does not depend on the grid. The
    // note in brackets warns that part of the period lies outside the data and rests on the fitted
    // polynomials alone.
    log << "\n305-day cumulative summary (DIM " << RR_FIRST_DAY << ".." << RR_LAST_DAY << ")";
    if (extrapolates(data))
        log << " [extrapolates beyond observed DIM range " << fmt(data.dim_min) << ".." << fmt(data.dim_max) << "]";
    log << ":\n";
    log << "  VarG_305 = " << fmt(s305.var_g) << ", VarPE_305 = " << fmt(s305.var_pe)
        << ", Residual_305 = " << fmt(s305.residual) << ", Total_305 = " << fmt(s305.total) << "\n";
    log << "  h2_305 = " << fmt(s305.h2) << ", pe2_305 = " << fmt(s305.pe2)
        << ", repeatability_305 = " << fmt(s305.repeatability) << "\n";
    log << RULE_80 << "\n";
}

// Writes one line per matrix row, indented by two spaces, with tabs between elements and none at
// the end. A 2 x 2 matrix thus gives two lines with one tab each.
void write_matrix_rows(std::ostream& out, const Eigen::MatrixXd& K) {
    for (Eigen::Index i = 0; i < K.rows(); ++i) {
        out << "  ";
        for (Eigen::Index j = 0; j < K.cols(); ++j) out << (j == 0 ? "" : "\t") << fmt(K(i, j));
        out << "\n";
    }
}

// Mirrors the log summary with tab-separated tables and adds the record, animal and parameter
// counts. It takes the full method label for the standard header and the split pair for the
// breakdown below it.
void write_result_file(std::ostream& out, const TestDayRRDenseFit& fit, const DenseTestDayRRData& data,
                       const TestDayRRIdentifiabilityDiagnostic& diag, const std::string& method_label,
                       const std::pair<std::string, std::string>& method,
                       const std::vector<std::pair<std::string, std::string>>& input_summary,
                       const std::vector<CurvePoint>& curve, const RR305Summary& s305) {
    const TestDayRRDenseEval& e = fit.eval;
    // The fit is const, so its warnings are copied before the diagnostic's are appended. The
    // header then shows them in that order, fit first.
    std::vector<std::string> warnings = fit.warnings;
    warnings.insert(warnings.end(), diag.warnings.begin(), diag.warnings.end());
    writeStandardResultHeader(out, RR_RESULTS_TITLE, method_label, convergenceLabel(fit.converged, false),
                              input_summary, warnings);
    writeMethodBreakdown(out, method.first, method.second);
    out << "\n";
    out << "Iterations: " << fit.iterations << "\n";
    out << "Log-Likelihood: " << fmt(fit.logL) << "\n";
    if (!fit.convergence_reason.empty()) out << "Convergence reason: " << fit.convergence_reason << "\n";
    out << "RR order: " << fit.order << "\n";
    out << "DIM scaling: raw [" << fmt(data.dim_min) << ", " << fmt(data.dim_max) << "] -> [-1, 1]\n\n";
    out << "Identifiability: " << diag.severity << "\n";
    out << "Records: " << diag.n_records << "\n";
    out << "Animals with records: " << diag.n_animals << "\n";
    out << "Covariance parameters: " << diag.n_params << "\n";
    if (diag.has_htd) {
        out << "HTD levels: " << diag.htd_levels << "\n";
        out << "HTD singleton levels: " << diag.htd_singletons << "\n";
        out << "HTD records per level (min/mean/max): " << diag.htd_min_records << " / "
            << fmt(diag.htd_mean_records) << " / " << diag.htd_max_records << "\n";
    }
    out << "Residual DIM class counts:\n";
    for (std::size_t c = 0; c < diag.class_counts.size(); ++c)
        out << "  " << format_rr_residual_class_label(data, static_cast<int>(c)) << "\t" << diag.class_counts[c]
            << "\n";
    out << "Accepted step reasons:\n";
    for (const auto& [reason, count] : diag.reason_counts) out << "  " << reason << "\t" << count << "\n";
    out << "Ka eigenspectrum: min=" << fmt(diag.ka_eig_min) << ", max=" << fmt(diag.ka_eig_max)
        << ", cond≈" << fmt(diag.ka_cond) << "\n";
    out << "Kpe eigenspectrum: min=" << fmt(diag.kpe_eig_min) << ", max=" << fmt(diag.kpe_eig_max)
        << ", cond≈" << fmt(diag.kpe_cond) << "\n";
    if (!diag.recommendations.empty()) {
        out << "Recommendations:\n";
        for (const std::string& r : diag.recommendations) out << "  - " << r << "\n";
    }
    out << "\nGenetic covariance (Ka):\n";
    write_matrix_rows(out, e.Ka);
    out << "\nPermanent-environment covariance (Kpe):\n";
    write_matrix_rows(out, e.Kpe);
    if (data.n_classes > 1) {
        out << "\nResidual variances by DIM class:\n";
        out << "Class\tRange\tVariance\n";
        // Classes are numbered from 1 in the file but from 0 in the code: c = 0 is printed as
        // class 1, while its label and variance are still looked up with 0.
        for (Eigen::Index c = 0; c < e.resid_var.size(); ++c)
            out << (c + 1) << "\t" << format_rr_residual_class_label(data, static_cast<int>(c)) << "\t"
                << fmt(e.resid_var[c]) << "\n";
    } else {
        out << "\nResidual variance:\n";
        out << "  " << fmt(e.mean_resid_var) << "\n";
    }
    // Headings and row values are paired by position only, so a column added to one must be added
    // at the same place in the other.
    if (!curve.empty()) {
        out << "\nVariance curve by DIM:\n";
        out << "DIM\tVarG\tVarPE\tResidual\tTotal\th2\tpe2\trepeatability\n";
        for (const CurvePoint& p : curve)
            out << fmt(p.dim) << "\t" << fmt(p.v.var_g) << "\t" << fmt(p.v.var_pe) << "\t" << fmt(p.v.residual)
                << "\t" << fmt(p.v.total) << "\t" << fmt(p.v.h2) << "\t" << fmt(p.v.pe2) << "\t"
                << fmt(p.v.repeatability) << "\n";
    }
    out << "\n305-day cumulative summary:\n";
    out << "DIM range\t" << RR_FIRST_DAY << ".." << RR_LAST_DAY << "\n";
    out << "Observed DIM range\t" << fmt(data.dim_min) << ".." << fmt(data.dim_max) << "\n";
    // The file tells the two ends apart with the flags held in the summary, where the log has one
    // combined note from extrapolates.
    out << "Extrapolated below observed DIM\t" << (s305.extrapolated_below ? "yes" : "no") << "\n";
    out << "Extrapolated above observed DIM\t" << (s305.extrapolated_above ? "yes" : "no") << "\n";
    out << "VarG_305\t" << fmt(s305.var_g) << "\n";
    out << "VarPE_305\t" << fmt(s305.var_pe) << "\n";
    out << "Residual_305\t" << fmt(s305.residual) << "\n";
    out << "Total_305\t" << fmt(s305.total) << "\n";
    out << "h2_305\t" << fmt(s305.h2) << "\n";
    out << "pe2_305\t" << fmt(s305.pe2) << "\n";
    out << "repeatability_305\t" << fmt(s305.repeatability) << "\n";
}

// Writes one row per iteration record, in the order of the trace, rejected steps included with
// accepted = 0. Text is not quoted, so accepted_reason must stay free of commas for a row to keep
// its 12 fields.
void write_trace(std::ostream& out, const std::vector<TestDayRRIterRecord>& trace) {
    out << "iter,logL,dLogL,score_norm,step_norm,alpha,rho,trust_radius,mc_score_se_max,probes_used,accepted,"
           "accepted_reason\n";
    for (const TestDayRRIterRecord& r : trace)
        out << r.iter << "," << number_text(r.logL) << "," << number_text(r.dLogL) << ","
            << number_text(r.score_norm) << "," << number_text(r.step_norm) << "," << number_text(r.alpha) << ","
            << number_text(r.rho) << "," << number_text(r.trust_radius) << "," << number_text(r.mc_score_se_max)
            << "," << r.probes_used << "," << (r.accepted ? 1 : 0) << "," << r.accepted_reason << "\n";
}

}  // namespace

std::string rr_result_path(const std::string& prefix) { return prefix + ".variance_components.txt"; }
std::string rr_iteration_path(const std::string& prefix) { return prefix + ".rr_iteration.csv"; }

// Each variance is a quadratic form in the basis row. For two coefficients VarG = phi0^2 Ka00 + 2
// phi0 phi1 Ka01 + phi1^2 Ka11, so a covariance between coefficients raises or lowers the curve
// depending on the day. With VarG 4, VarPE 3 and residual 3 the total is 10, h2 0.4, pe2 0.3 and
// repeatability 0.7.
RRPointVariance rr_variance_at_dim(const DenseTestDayRRData& data, const Eigen::MatrixXd& Ka,
                                   const Eigen::MatrixXd& Kpe, const Eigen::VectorXd& resid_var, double dim) {
    // The basis builder works on a vector of points, so the single day is passed as a vector of
    // length one and its only row is taken.
    Eigen::VectorXd x(1);
    // The scaling must use the same DIM range as the fit, because Ka and Kpe belong to that basis.
    // With a range of 5 to 305, day 155 maps to 0 and day 335 to 1.2, outside [-1, 1].
    x[0] = scale_test_day_dim(dim, data.dim_min, data.dim_max);
    const Eigen::VectorXd phi = build_legendre_basis(x, data.n_coef).row(0).transpose();
    RRPointVariance v;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A matrix whose size differs from the basis gives NaN here instead of an invalid Eigen
    // product, and the NaN carries on into the total.
    v.var_g = phi.size() == Ka.rows() ? phi.dot(Ka * phi) : nan;
    v.var_pe = phi.size() == Kpe.rows() ? phi.dot(Kpe * phi) : nan;
    v.residual = rr_class_residual_at_dim(data, resid_var, dim);
    v.total = v.var_g + v.var_pe + v.residual;
    // A zero total gives ratios of 0, not 0/0. The argument order matters: std::max returns its
    // first argument when the comparison with NaN is false, so a NaN total stays NaN and so do all
    // three ratios. With the arguments swapped, the floor would replace it and the ratios could
    // become huge finite numbers.
    const double denom = std::max(v.total, 1e-30);
    v.h2 = v.var_g / denom;
    v.pe2 = v.var_pe / denom;
    v.repeatability = (v.var_g + v.var_pe) / denom;
    return v;
}

void write_test_day_rr_results(const TestDayRRDenseFit& fit, const DenseTestDayRRData& data,
                               const std::string& prefix,
                               const std::vector<std::pair<std::string, std::string>>& input_summary, Logger& log,
                               const std::string& method_label) {
    // The label is settled once, so the log, the header and the method breakdown name the same
    // method.
    const std::string label = method_label.empty() ? RR_METHOD_EXACT_DOGLEG : method_label;
    const std::pair<std::string, std::string> method = splitMethodAndStep(label);
    const TestDayRRIdentifiabilityDiagnostic diag = compute_test_day_rr_identifiability_diagnostic(data, fit);
    const std::vector<CurvePoint> curve = variance_curve(data, fit.eval);
    const RR305Summary s305 = rr_305_summary(data, fit.eval.Ka, fit.eval.Kpe, fit.eval.resid_var);

    // The log summary comes before any file is opened, so the estimates are already in the log if
    // writing the files then fails.
    write_log_summary(log, fit, data, diag, method, curve, s305);

    const std::string result_path = rr_result_path(prefix);
    const std::string trace_path = rr_iteration_path(prefix);
    // Both files are opened through the same set so that they appear together or not at all. The
    // set has to outlive the streams it hands out.
    OutputSet files;
    write_result_file(files.open(result_path, std::ios::out, "Cannot write the result file: " + result_path), fit,
                      data, diag, label, method, input_summary, curve, s305);
    write_trace(files.open(trace_path, std::ios::out, "Cannot write the iteration trace: " + trace_path), fit.trace);
    // Must follow the last write to either stream. The two messages below come after it, so they
    // are not logged when the commit throws.
    files.commit();
    log << "✓ Results saved to: " << result_path << "\n";
    log << "✓ RR iteration trace saved to: " << trace_path << "\n";
}

}  // namespace quennix
