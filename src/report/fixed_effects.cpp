/*
 * Reports the fixed effects of a fitted model: a coefficient table and an analysis of variance,
 * each printed to the log and written to a file ending in .beta or .anova. Column names are
 * grouped into factors, each factor gets a Wald-type F from its estimates and standard errors, and
 * the p-value comes from the incomplete beta function. Sizes and finite values are checked before
 * a file is opened. Both public overloads share one report routine and differ only in how they
 * open and finish the files.
 */
#include "report/fixed_effects.h"

#include <cmath>
#include <cstdint>
#include <iomanip>
#include <limits>
#include <stdexcept>

#include "core/number_text.h"
#include "core/output_file.h"
#include "report/result_header.h"
#include "core/run_log.h"

namespace quennix {

namespace {

// These labels must match exactly; such a column is listed among the coefficients but does not
// form a factor in the variance table.
bool is_intercept(const std::string& label) { return label == "Intercept" || label == "mu"; }

// Continued fraction of the incomplete beta function I_x(a, b), modified Lentz method.
double incomplete_beta_fraction(double a, double b, double x) {
    constexpr int MAX_ITERATIONS = 200;
    constexpr double TOLERANCE = 3e-14;
    constexpr double FPMIN = 7.416912861690672e-295;  // smallest normal double / tolerance
    const double qab = a + b, qap = a + 1.0, qam = a - 1.0;
    double c = 1.0;
    double d = 1.0 - qab * x / qap;
    // The recurrence divides by d and c, so a value too close to zero is replaced by FPMIN to keep
    // the quotients finite. The same guard follows each update in the loop.
    if (std::fabs(d) < FPMIN) d = FPMIN;
    d = 1.0 / d;
    double h = d;
    for (int m = 1; m <= MAX_ITERATIONS; ++m) {
        const double m2 = 2.0 * m;
        double aa = m * (b - m) * x / ((qam + m2) * (a + m2));  // even step
        d = 1.0 + aa * d;
        if (std::fabs(d) < FPMIN) d = FPMIN;
        c = 1.0 + aa / c;
        if (std::fabs(c) < FPMIN) c = FPMIN;
        d = 1.0 / d;
        h *= d * c;
        aa = -(a + m) * (qab + m) * x / ((a + m2) * (qap + m2));  // odd step
        d = 1.0 + aa * d;
        if (std::fabs(d) < FPMIN) d = FPMIN;
        c = 1.0 + aa / c;
        if (std::fabs(c) < FPMIN) c = FPMIN;
        d = 1.0 / d;
        // The factor contributed by the odd step; once it is 1 within the tolerance, further terms
        // no longer change the product.
        const double delta = d * c;
        h *= delta;
        if (std::fabs(delta - 1.0) < TOLERANCE) break;
    }
    return h;
}

// One row of the variance table. The columns are positions in the design and need not be adjacent;
// their number is the factor's degrees of freedom.
struct AnovaFactor {
    std::string name;
    std::vector<Eigen::Index> columns;
};

// Factors in order of first appearance among the named columns.
std::vector<AnovaFactor> group_columns_by_factor(const std::vector<std::string>& names) {
    std::vector<AnovaFactor> factors;
    for (std::size_t j = 0; j < names.size(); ++j) {
        if (is_intercept(names[j])) continue;
        const std::string factor = inferAnovaFactorName(names[j]);
        // A label such as "_1" leaves nothing before its underscore and is passed over.
        if (factor.empty()) continue;
        AnovaFactor* slot = nullptr;
        // Columns of one factor are merged even when others stand between them: Sex_1, Age_1,
        // Sex_2 give Sex with columns 0 and 2, then Age with column 1. The slot pointer is used
        // only before the next push_back, which may move the elements.
        for (auto& known : factors) {
            if (known.name == factor) slot = &known;
        }
        if (slot == nullptr) {
            factors.push_back({factor, {}});
            slot = &factors.back();
        }
        slot->columns.push_back(static_cast<Eigen::Index>(j));
    }
    return factors;
}

void check_report_sizes(const Result& result, const std::vector<std::string>& names, Eigen::Index p,
                        Eigen::Index n_records, Eigen::Index n_response) {
    const std::string where = "printFixedEffectsAndANOVA: ";
    const std::string columns = " but the design has " + std::to_string(p) + " columns";
    if (result.beta.size() != p) {
        throw std::runtime_error(where + "beta has " + std::to_string(result.beta.size()) + " entries" + columns);
    }
    if (result.se_beta.size() != p) {
        throw std::runtime_error(where + "se_beta has " + std::to_string(result.se_beta.size()) + " entries" +
                                 columns);
    }
    // Fewer names than columns are allowed, since the report makes up labels for the rest. More
    // would give factor columns that index past the end of beta.
    if (static_cast<Eigen::Index>(names.size()) > p) {
        throw std::runtime_error(where + std::to_string(names.size()) + " column names" + columns);
    }
    if (n_response != n_records) {
        throw std::runtime_error(where + "the response has " + std::to_string(n_response) +
                                 " records but the design has " + std::to_string(n_records) + " rows");
    }
}

}  // namespace

// Strips the level from a column label. QCovar_1 stays whole, so each such column is its own
// factor; Covar_2_5 is cut at the underscore after the number and gives Covar_2; other labels lose
// what follows their last underscore, so Farm_A_3 gives Farm_A.
std::string inferAnovaFactorName(const std::string& label) {
    if (is_intercept(label)) return "";
    if (label.rfind("QCovar_", 0) == 0) return label;
    if (label.rfind("Covar_", 0) == 0) {
        const std::size_t second = label.find('_', 6);
        return second == std::string::npos ? label : label.substr(0, second);
    }
    const std::size_t last = label.rfind('_');
    return last == std::string::npos ? label : label.substr(0, last);
}

// Upper tail of the F distribution, computed as the incomplete beta function I_x(df2/2, df1/2).
// For F = 4 with 2 and 10 degrees of freedom, x = 10/18, a = 5 and b = 1, which gives x^5, about
// 0.053.
double calculateFPvalue(double F, double df1, double df2) {
    if (std::isnan(F) || std::isnan(df1) || std::isnan(df2)) return std::numeric_limits<double>::quiet_NaN();
    const double x = df2 / (df2 + df1 * F);
    // An infinite F drives x to 0 and F = 0 makes it 1. Both ends return here, before the
    // logarithms below would become infinite.
    if (x <= 0.0) return 0.0;
    if (x >= 1.0) return 1.0;
    const double a = df2 / 2.0, b = df1 / 2.0;
    // The factor is built from logarithms because the gamma functions themselves overflow for
    // large degrees of freedom.
    const double front =
        std::exp(std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) + a * std::log(x) + b * std::log1p(-x));
    double p;
    // The fraction converges fast only below this point, so above it the identity I_x(a, b) = 1 -
    // I_(1-x)(b, a) is used. With 2 and 10 degrees of freedom the switch is at 0.75: F = 4 gives x
    // = 0.56 and the direct form, F = 1 gives 0.83 and the mirrored one.
    if (x < (a + 1.0) / (a + b + 2.0)) {
        p = front * incomplete_beta_fraction(a, b, x) / a;
    } else {
        p = 1.0 - front * incomplete_beta_fraction(b, a, 1.0 - x) / b;
    }
    if (!(p > 0.0)) return 0.0;
    if (!(p < 1.0)) return 1.0;
    return p;
}

namespace {

// The report itself; `open` gives the stream of a result file and `finish` is
// called on it once the file is complete.
template <typename Open, typename Finish>
void write_fixed_effect_report(Logger& log, const Result& result, const std::vector<std::string>& names,
                               const Eigen::Ref<const Eigen::MatrixXd>& X,
                               const Eigen::Ref<const Eigen::MatrixXd>& y, const std::string& prefix, Open open,
                               Finish finish) {
    const Eigen::Index p = X.cols();
    // Must come first: the loops below index beta and se_beta up to p without further checks.
    check_report_sizes(result, names, p, X.rows(), y.size());
    std::ostream& out = log.stream;

    std::vector<std::string> labels(static_cast<std::size_t>(p));
    for (Eigen::Index j = 0; j < p; ++j) {
        const auto jj = static_cast<std::size_t>(j);
        // Columns beyond the supplied names get a label from their zero-based position. They
        // appear in the coefficient table but in no factor, because the grouping sees only the
        // supplied names.
        labels[jj] = jj < names.size() ? names[jj] : "Effect_" + std::to_string(j);
    }
    // An estimate that is not a number ends the run before any file is written;
    // a standard error that is not one is shown as NA.
    require_finite_estimates(result.beta.data(), static_cast<std::size_t>(p), "A fixed-effect estimate", labels);
    require_finite_estimates(&result.sigma_e2, 1, "The residual variance of the fixed-effect report");

    out << "\n" << std::string(40, '=') << "\n";
    out << "Estimate fixed effects and random effects ...\n";
    out << "Summary of estimated coefficients:\n";
    out << right_aligned("Levels", 15) << right_aligned("Estimation", 15) << right_aligned("SE", 15) << "\n";
    for (Eigen::Index j = 0; j < p; ++j) {
        out << right_aligned(labels[static_cast<std::size_t>(j)], 15)
            << right_aligned(detail::fixed_text(result.beta(j), 4), 15)
            << right_aligned(result_fixed(result.se_beta(j), 4), 15) << "\n";
    }
    if (any_not_finite(result.se_beta.data(), static_cast<std::size_t>(p)))
        out << "⚠️  Some standard errors of the fixed effects could not be computed; they are written as NA.\n";

    const std::string beta_path = prefix + ".beta";
    std::ostream& beta_file = open(beta_path);
    beta_file << "Level\tEstimation\tSE\n";
    for (Eigen::Index j = 0; j < p; ++j) {
        beta_file << labels[static_cast<std::size_t>(j)] << '\t' << detail::fixed_text(result.beta(j), 6) << '\t'
                  << result_fixed(result.se_beta(j), 6) << '\n';
    }
    // The coefficient file is finished before the variance file is opened.
    finish(beta_file, beta_path);
    out << "Coefficients of all covariates and fixed effects are saved in file [" << beta_path << "].\n";

    const std::string anova_path = prefix + ".anova";
    std::ostream& anova_file = open(anova_path);
    out << "\nAnalysis of variance table:\n";
    out << right_aligned("Factors", 12) << right_aligned("Df", 8) << right_aligned("SumSq", 15)
        << right_aligned("MeanSq", 15) << right_aligned("F", 15) << right_aligned("Pr(>F)", 12) << "\n";
    anova_file << "Factor\tDf\tSumSq\tMeanSq\tF\tPr_F\n";

    const double s2 = result.sigma_e2;
    // Signed arithmetic, so a design with more columns than records gives a negative count instead
    // of wrapping around; the p-value of a factor with a positive F is then set to 1.
    const std::int64_t df_residual = static_cast<std::int64_t>(y.size()) - static_cast<std::int64_t>(p);
    for (const auto& factor : group_columns_by_factor(names)) {
        const auto df = static_cast<std::int64_t>(factor.columns.size());
        // Sums the squared ratio of each estimate to its own standard error. Estimates 2 and 3
        // with errors 1 and 1.5 give 4 + 4 = 8; with s2 = 4 the sum of squares is 32, the mean
        // square 16 and F is 4, the mean of the squared ratios.
        double wald_sum = 0.0;
        for (Eigen::Index j : factor.columns) {
            const double z = result.beta(j) / result.se_beta(j);
            wald_sum += z * z;
        }
        const double sum_sq = s2 * wald_sum;
        const double mean_sq = sum_sq / static_cast<double>(df);
        // When s2 is 0 this multiplies by infinity and yields NaN, which the p-value below passes
        // on.
        const double F = mean_sq * (1.0 / s2);
        // A factor with a missing standard error has no test: NaN is shown as NA.
        const double p_value = std::isnan(F) ? F
                               : (df > 0 && df_residual > 0 && F > 0.0)
                                   ? calculateFPvalue(F, static_cast<double>(df), static_cast<double>(df_residual))
                                   : 1.0;
        const std::string df_text = std::to_string(df), ss_text = formatAnovaNumber(sum_sq),
                          ms_text = formatAnovaNumber(mean_sq), f_text = result_fixed(F, 4),
                          p_text = formatAnovaPvalue(p_value);
        out << right_aligned(factor.name, 12) << right_aligned(df_text, 8) << right_aligned(ss_text, 15)
            << right_aligned(ms_text, 15) << right_aligned(f_text, 15) << right_aligned(p_text, 12) << "\n";
        anova_file << factor.name << '\t' << df_text << '\t' << ss_text << '\t' << ms_text << '\t' << f_text << '\t'
                   << p_text << '\n';
    }

    // The residual row works backwards from the variance: s2 is its mean square, and the sum of
    // squares is s2 times the residual degrees of freedom.
    const std::string dfe_text = std::to_string(df_residual),
                      ss_text = formatAnovaNumber(static_cast<double>(df_residual) * s2),
                      ms_text = formatAnovaNumber(s2);
    out << right_aligned("e", 12) << right_aligned(dfe_text, 8) << right_aligned(ss_text, 15)
        << right_aligned(ms_text, 15) << std::string(15 + 12, ' ') << "\n";
    // The two trailing tabs leave F and Pr_F empty but keep six fields in the row.
    anova_file << "e\t" << dfe_text << '\t' << ss_text << '\t' << ms_text << "\t\t\n";
    finish(anova_file, anova_path);

    // Later writers of the run have always found the log in this notation.
    out << std::fixed << std::setprecision(4);
    out.flush();
}

}  // namespace

void printFixedEffectsAndANOVA(Logger& log, const Result& result, const std::vector<std::string>& names,
                               const Eigen::Ref<const Eigen::MatrixXd>& X,
                               const Eigen::Ref<const Eigen::MatrixXd>& y, const std::string& prefix) {
    // Declared outside the lambda because it returns references to them, which the report keeps
    // using until it calls the finishing step.
    std::ofstream beta_file, anova_file;
    const std::string beta_path = prefix + ".beta";
    write_fixed_effect_report(
        log, result, names, X, y, prefix,
        [&](const std::string& path) -> std::ostream& {
            std::ofstream& file = path == beta_path ? beta_file : anova_file;
            file = open_result_file(path);
            return file;
        },
        [](std::ostream& file, const std::string& path) {
            // The cast is valid because the opening lambda above hands out nothing but these two
            // ofstreams.
            close_result_file(static_cast<std::ofstream&>(file), path);
        });
}

void printFixedEffectsAndANOVA(Logger& log, const Result& result, const std::vector<std::string>& names,
                               const Eigen::Ref<const Eigen::MatrixXd>& X,
                               const Eigen::Ref<const Eigen::MatrixXd>& y, const std::string& prefix,
                               OutputSet& files) {
    // The set supplies both streams, so the finishing step is empty and closing them is left to
    // its owner.
    write_fixed_effect_report(
        log, result, names, X, y, prefix, [&files](const std::string& path) -> std::ostream& { return files.open(path); },
        [](std::ostream&, const std::string&) {});
}

}  // namespace quennix
