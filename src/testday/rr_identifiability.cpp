/*
 * Grades a finished random-regression fit by fixed thresholds, without fitting anything again.
 * Counts come from the data set, eigenvalue ranges from the fit's final Ka and Kpe, and step
 * tallies from its trace. A check that fires adds a warning, in many cases with a recommendation,
 * and raises `warn` or `over`. Those flags, the step tallies and convergence then decide the
 * severity word, so the checks have to run before that last part. Neither the data nor the fit is
 * changed.
 */
#include "testday/rr_identifiability.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "testday/residual_classes.h"

namespace quennix {

namespace {

// An empty matrix or a failed decomposition leaves the outputs untouched, so the diagnostic keeps
// its NaN defaults and the singularity tests stay quiet. The condition figure divides by |lo|
// floored at 1e-12: eigenvalues 0 and 4 give 4e12 instead of infinity.
void spectrum(const Eigen::MatrixXd& K, double& lo, double& hi, double& cond) {
    if (K.size() == 0) return;
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(K, Eigen::EigenvaluesOnly);
    if (es.info() != Eigen::Success) return;
    lo = es.eigenvalues().minCoeff();
    hi = es.eigenvalues().maxCoeff();
    cond = hi / std::max(std::fabs(lo), 1e-12);
}

}  // namespace

TestDayRRIdentifiabilityDiagnostic compute_test_day_rr_identifiability_diagnostic(const DenseTestDayRRData& data,
                                                                                 const TestDayRRDenseFit& fit) {
    TestDayRRIdentifiabilityDiagnostic d;
    const auto recommend = [&d](const std::string& text) {
        // The search keeps the first copy of a text, in the order the checks gave it; several
        // sparse residual classes ask for the same merge.
        if (std::find(d.recommendations.begin(), d.recommendations.end(), text) == d.recommendations.end())
            d.recommendations.push_back(text);
    };
    const std::int64_t b = data.n_coef;
    const std::int64_t n = data.n_records;
    d.has_htd = data.has_htd;
    d.n_records = n;
    d.n_animals = static_cast<std::int64_t>(
        std::unordered_set<std::string>(data.record_ids.begin(), data.record_ids.end()).size());
    d.n_classes = data.n_classes;
    // Two symmetric b x b matrices hold b(b + 1) / 2 free values each, and at least one residual
    // variance is counted: b = 3 with one class gives 12 + 1 = 13.
    d.n_params = b * (b + 1) + std::max(data.n_classes, 1);
    d.htd_levels = data.htd_levels;
    d.htd_singletons = data.htd_singletons;
    d.htd_min_records = data.htd_min_records;
    d.htd_max_records = data.htd_max_records;
    d.htd_mean_records = data.htd_mean_records;
    for (const auto& rows : data.class_records) d.class_counts.push_back(static_cast<std::int64_t>(rows.size()));
    spectrum(fit.eval.Ka, d.ka_eig_min, d.ka_eig_max, d.ka_cond);
    spectrum(fit.eval.Kpe, d.kpe_eig_min, d.kpe_eig_max, d.kpe_cond);
    for (const TestDayRRIterRecord& row : fit.trace) {
        ++d.reason_counts[row.accepted_reason.empty() ? "unspecified" : row.accepted_reason];
        ++(row.accepted ? d.accepted_steps : d.rejected_steps);
    }

    bool over = false, warn = false;
    const std::int64_t np = d.n_params;
    // Integer products avoid a rounded ratio: 13 parameters are too many for up to 26 records and
    // merely large for 27 to 65.
    if (2 * np >= n) {
        d.warnings.push_back(
            "Random-regression covariance parameter count is high relative to the number of test-day records; the "
            "model is overparameterized for this dataset.");
        // The order in the text is b - 1, so b = 3 suggests going from order 2 to 1; below three
        // coefficients a general text is given instead.
        recommend(b < 3 ? std::string("Reduce curve complexity; with this record count, a lower-order RR model or "
                                      "plain test-day repeatability may be more stable.")
                        : "Reduce curve complexity, for example change `--rr-order " + std::to_string(b - 1) +
                              "` to `" + std::to_string(b - 2) + "`.");
        over = warn = true;
    } else if (5 * np >= n) {
        d.warnings.push_back(
            "Random-regression covariance parameter count is large relative to the number of test-day records; "
            "curve components may be weakly identified.");
        if (b > 2)
            recommend("If convergence remains slow, try a simpler curve such as `--rr-order " +
                      std::to_string(b - 2) + "`.");
        warn = true;
    }
    // The level count is tested first because it is the divisor. Three singletons among ten levels
    // reach the 0.3 share; a smallest level under two records is enough whatever the share.
    if (d.has_htd && d.htd_levels > 0 &&
        (static_cast<double>(d.htd_singletons) / static_cast<double>(d.htd_levels) >= 0.3 ||
         d.htd_min_records < 2)) {
        d.warnings.push_back(
            "HTD levels are sparse or heavily singleton; HTD fixed effects may absorb substantial between-record "
            "variation and slow RR convergence.");
        recommend(
            "Merge sparse HTD levels before fitting RR-TDM, or rebuild the phenotype file with coarser "
            "herd-test-day grouping.");
        warn = true;
    }
    for (std::size_t c = 0; c < d.class_counts.size(); ++c) {
        // The threshold is two records per curve coefficient, 6 for b = 3. Each class below it
        // gets its own warning.
        if (d.class_counts[c] >= 2 * b) continue;
        d.warnings.push_back(format_rr_residual_class_label(data, static_cast<int>(c)) +
                             " has very few records for the requested RR order; heterogeneous residual variance "
                             "and curve coefficients may be weakly identified there.");
        recommend(
            "Merge sparse DIM residual classes by simplifying `--resid-class-breaks`; each DIM class should keep "
            "comfortably more than " +
            std::to_string(2 * b) + " records.");
        warn = true;
    }
    // Written so that a NaN eigenvalue gives no warning.
    if (d.ka_eig_min / std::max(1e-12, d.ka_eig_max) < 1e-6) {
        d.warnings.push_back(
            "Genetic RR covariance block is numerically near singular; some genetic curve directions are weakly "
            "identified.");
        if (b > 2)
            recommend("Near-singular Ka often means the RR order is too high for the data; try a lower `--rr-order`.");
        warn = true;
    }
    // The test is relative to the largest eigenvalue: 1e-6 against 2 gives 5e-7 and warns. A
    // negative smallest eigenvalue warns too, and NaN compares false.
    if (d.kpe_eig_min / std::max(1e-12, d.kpe_eig_max) < 1e-6) {
        d.warnings.push_back(
            "Permanent-environment RR covariance block is numerically near singular; some PE curve directions are "
            "weakly identified.");
        if (b > 2)
            recommend(
                "Near-singular Kpe suggests the PE curve is too flexible; try lowering `--rr-order` or simplifying "
                "HTD / residual-class structure.");
        warn = true;
    }

    int primary = 0;
    // Matched as a substring because a polish puts a prefix before the word: `exact_dogleg` counts
    // as primary, `rejected` and `diag_fallback` do not.
    for (const auto& [reason, count] : d.reason_counts)
        if (reason.find("dogleg") != std::string::npos || reason.find("line_search") != std::string::npos)
            primary += count;
    const bool conv = fit.converged;
    const auto rejection_branch = [&] {
        d.warnings.push_back(
            "Rejected RR steps outnumber accepted steps; current HTD/DIM/curve specification may be too aggressive "
            "for the available data.");
        recommend(
            "If RR steps keep getting rejected, first simplify the model: lower `--rr-order`, merge "
            "`--resid-class-breaks`, or coarsen HTD.");
        d.severity = over ? "overparameterized" : "weak";
    };
    // A tie is acceptable, and convergence outweighs any number of rejections.
    const bool steps_ok = d.accepted_steps >= d.rejected_steps || conv;
    // A trace without a primary step is at best "weak", even for a converged fit; an empty trace
    // skips this branch.
    if (!fit.trace.empty() && primary == 0) {
        d.warnings.push_back(
            "No primary RR update step was accepted; the optimizer relied entirely on fallback steps or repeated "
            "rejections.");
        if (steps_ok)
            d.severity = over ? "overparameterized" : "weak";
        else
            rejection_branch();
    } else if (steps_ok) {
        // "moderate" needs a converged fit and no warning from the checks above.
        d.severity = over ? "overparameterized" : (warn || !conv) ? "weak" : "moderate";
    } else {
        rejection_branch();
    }
    // More iterations are suggested only when no check had other advice to give.
    if (!conv && d.recommendations.empty())
        recommend(
            "Increase `--max-iter` only after checking RR order, HTD sparsity, and residual-class sizes; most RR "
            "convergence problems are structural rather than purely iterative.");
    return d;
}

}  // namespace quennix
